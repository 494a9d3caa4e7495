#include "platform/Log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/StreamError.h"

namespace {

// Serialises whole lines on standard output.
std::mutex ConsoleMutex;

// One write per line, so the line is out (flushed) when this returns.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw TStreamError("Error writing to stream");
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

int32_t TModule::Log(const TText& text, int32_t level) {
  if ((level & LogMask.load(std::memory_order_relaxed)) == 0) return 0;
  TLogFunc sink = LogFunc.load(std::memory_order_relaxed);
  if (sink != nullptr) sink(text);
  return 0;
}

int32_t TApp::Log(const TText& text) {
  std::string line = ToUtf8(text);
  line += "\r\n";
  std::lock_guard lock(ConsoleMutex);
  WriteAll(STDOUT_FILENO, line);
  return 0;
}
