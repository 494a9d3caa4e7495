// What holding standard output does alike on every platform.
#include <thread>

#include "HeldStandardOutput.h"
#include "HeldStandardOutputPipe.h"
#include "LogCapture.h"

THeldStandardOutput::THeldStandardOutput() : Pipe(std::make_unique<TPipe>()) {}

THeldStandardOutput::~THeldStandardOutput() {
  if (!Released) Release();
}

THeldStandardOutput::TReleased THeldStandardOutput::Release() {
  Released = true;
  TReleased released{false, {}};
  // The pipe must be drained while WriteOut runs, or a full one holds the log back.
  std::thread reader([&] { Pipe->ReadAll(released.Bytes); });
  released.WrittenOut = TApp::WriteOut(std::chrono::steady_clock::now() + HangLimit);
  // This ends the pipe for ReadAll; joining the reader first would never return.
  Pipe->Restore();
  reader.join();
  return released;
}
