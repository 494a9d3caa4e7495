/*
 * Writes straight to the descriptor, with no buffer of its own to flush.
 */
#include "platform/StandardOutput.h"

#include <unistd.h>

#include <cerrno>

#include "platform/StreamError.h"

void WriteStandardOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw TStreamError("Error writing to stream");
    // A pipe may take only part: the loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

bool IsStandardOutputConsole() {
  return ::isatty(STDOUT_FILENO) == 1;
}
