// What the process asks of the system for itself and its threads.
#pragma once

#include <cstdint>

class TProcess {
 public:
  // Makes the folder of the executable the working one; false when it could
  // not be found or entered.
  static bool EnterExecutableFolder();

  // Lets the process hold this many files and sockets at once, as far as the
  // system allows without an administrator. On Linux the soft limit on open
  // files (often 1024) rises towards it, never past the hard limit; Windows
  // has no such cap on handles and sockets, and raises instead the C
  // runtime's cap on open streams (512 by default).
  static void AllowOpenFiles(uint64_t count);

  // A write to a pipe or socket whose reader has gone fails, rather than
  // ending the process with a signal (Linux's SIGPIPE; Windows has none).
  static void IgnoreBrokenPipes();

  // Puts the calling thread behind the others for the processor, for work
  // that runs far ahead of need. Where the system refuses, it stays as it was.
  static void LowerThreadPriority();

  // The sound libraries say nothing more on standard error of why an output
  // failed to open: an output that stays missing is tried again every few
  // seconds, for weeks perhaps, and the program's own log line has said it.
  // On Linux alsa-lib writes several lines per try; on Windows nothing does.
  static void QuietenSoundLibraries();
};
