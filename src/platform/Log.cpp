#include "platform/Log.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/LogWriter.h"
#include "platform/StandardOutput.h"

namespace {

// The writer once made, for the ends of the process that must not make it.
std::atomic<TLogWriter*> MadeWriter{nullptr};

// Made on the first line and never destroyed: a thread or a static's
// destructor may still log while the process exits, after the exit has
// written out what the writer held.
TLogWriter& ConsoleWriter() {
  static TLogWriter* const writer = [] {
    auto made = std::make_unique<TLogWriter>(TApp::LogBound, WriteStandardOutput);
    std::atexit(TApp::WriteOutAtEnd);
    MadeWriter.store(made.get());
    return made.release();
  }();
  return *writer;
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
  ConsoleWriter().Write(std::move(line));
  return 0;
}

bool TApp::WriteOut(std::chrono::steady_clock::time_point deadline) {
  return ConsoleWriter().WriteOut(deadline);
}

size_t TApp::TakeMostHeld() {
  return ConsoleWriter().TakeMostHeld();
}

void TApp::WriteOutAtEnd() {
  TLogWriter* writer = MadeWriter.load();
  if (writer == nullptr || writer->IsOwnThread()) return;
  writer->WriteOut(TLogWriter::TClock::now() + TLogWriter::ExitWait);
}
