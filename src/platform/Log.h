// The log: a level filter that the network classes share, and the console writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "text/Text.h"

using TLogFunc = int32_t (*)(const TText& text);

// Base of the classes that log. Mask and sink are process-wide: start-up sets
// them before any connection thread exists. They are atomics only so that tests
// may change them between runs without a data race.
class TModule {
 public:
  static constexpr int32_t LogThread = 1;
  static constexpr int32_t LogInfo = 2;
  static constexpr int32_t LogError = 8;

  static inline std::atomic<int32_t> LogMask{14};
  static inline std::atomic<TLogFunc> LogFunc{nullptr};

  // Hands text to the sink when any bit of level is enabled in the mask.
  static int32_t Log(const TText& text, int32_t level);
};

// The console writer. Its lines go out on a thread of the log's own, in the
// order they were logged, each whole: no caller waits on standard output.
class TApp {
 public:
  // The most bytes of lines that wait for a held standard output (about what a
  // Linux pipe holds: some 300 lines that name long songs, 2800 short ones).
  // Past it lines are dropped, and a line that counts them goes out in their
  // place once the output moves again (see TLogWriter).
  static constexpr size_t LogBound = 64 * 1024;

  // Queues text as one UTF-8 line ended by CR LF for standard output, and
  // returns at once. Text with line breaks inside (the console's address
  // block) comes out in one piece among the lines. A write that standard output refuses raises
  // TStreamError("Error writing to stream") on the writer's thread, which
  // ends the process.
  static int32_t Log(const TText& text);

  // Waits until every line logged so far is out, or deadline; true when out.
  static bool WriteOut(std::chrono::steady_clock::time_point deadline);
  // As the process ends, by its exit or by an exception that no code catches:
  // waits until every line logged so far is out, for TLogWriter::ExitWait at
  // most. At once before the first line, and on the writer's own thread,
  // which nothing else would write for.
  static void WriteOutAtEnd();

  // The most bytes of lines held at once since the last call.
  static size_t TakeMostHeld();
};
