// The process: start-up and the endless main loop.
#pragma once

#include <memory>

class TWebServer;

// The one web server of the process, set once by start-up and never released.
extern std::unique_ptr<TWebServer> MainServer;

// Start-up, in this order: the executable's folder becomes the working
// directory, then the song list, the log sink, the banner, the player, and the
// web server on port 80 with the page of the catalogue just read.
void StartUp();

// Calls MainServer's Update for ever.
[[noreturn]] void RunMainLoop();
