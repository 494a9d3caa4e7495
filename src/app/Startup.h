// The process: start-up and the endless main loop.
#pragma once

#include <cstdint>
#include <memory>

class TWebServer;
struct TServerBounds;

// The one web server of the process, set once by start-up and never released.
extern std::unique_ptr<TWebServer> MainServer;

// Start-up, in this order: the executable's folder becomes the working
// directory, then the song list, the log sink, the banner, the player, and the
// web server on port 80 with the page of the catalogue just read; once it
// listens, the addresses to open it at, on a console.
void StartUp();

// Calls MainServer's Update for ever.
[[noreturn]] void RunMainLoop();

// The descriptors the process may hold at once with a server at these bounds:
// every connection thread busy, each loading a song, the lingerer full, and
// songs waiting on hung shares, with the sound output opening meanwhile.
// Start-up lets the process hold this many (see TProcess::AllowOpenFiles).
uint64_t DescriptorBudget(const TServerBounds& bounds);
