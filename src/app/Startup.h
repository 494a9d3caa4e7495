// The process: start-up and the endless main loop.
#pragma once

#include <memory>

class TWebServer;

// The one web server of the process, set once by start-up and never released.
extern std::unique_ptr<TWebServer> MainServer;

// Start-up steps 1 to 6: working directory, song list, log sink, banner,
// player, web server on port 80.
void StartUp();

// Calls MainServer's Update for ever.
[[noreturn]] void RunMainLoop();
