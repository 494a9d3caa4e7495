#include "platform/Log.h"

#include <mutex>

#include "platform/StandardOutput.h"

namespace {

// Serialises whole lines on standard output.
std::mutex ConsoleMutex;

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
  WriteStandardOutput(line);
  return 0;
}
