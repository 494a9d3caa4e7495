// What the console shows when the server could not take its port: who holds
// it, as far as the system tells.
#pragma once

#include <cstdint>

#include "platform/PortHolders.h"
#include "text/Text.h"

// One line that says port is held, by whom, and what to do about it: another
// start of the jukebox already serves the page. Where the system names none
// of the port's holders, it names the other runs of the jukebox, if any.
TText PortHeldMessage(int32_t port, const TPortHolders& holders);

// Writes PortHeldMessage for port to the console, when standard output is one
// and the system tells who holds the port: in a pipe, a file or a service's
// journal, and on Linux, it adds nothing to the log.
void ReportPortHeld(int32_t port);
