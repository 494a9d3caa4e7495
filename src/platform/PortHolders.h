// Who holds a TCP port that the jukebox could not take.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text/Text.h"

struct TPortHolder {
  uint32_t ProcessId = 0;
  // The file name of its program ("nginx.exe"); empty when the system does
  // not give it (a service of the system's own, another user's program).
  TText Program;
  // It is this program too: another start of the jukebox.
  bool IsThisProgram = false;
};

struct TPortHolders {
  // The processes whose sockets listen on the port (IPv4 or IPv6), in the
  // system's order, as far as it names them: none where it does not (Wine's
  // table names no process).
  std::vector<TPortHolder> Listeners;
  // The ids of the other processes that run this program, whatever they hold.
  std::vector<uint32_t> OtherRuns;
};

// Who holds TCP port of this machine. On Linux no answer (nullopt): the
// jukebox's terminal stays as it is there, and a port below 1024 is refused
// to a program without the right to it as well.
std::optional<TPortHolders> PortHolders(uint16_t port);
