// The log: a level filter that the network classes share, and the console writer.
#pragma once

#include <atomic>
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

// The console writer.
class TApp {
 public:
  // Writes text as one UTF-8 line ended by CR LF to standard output and flushes
  // it. Lines from concurrent threads never interleave. A write that standard
  // output refuses raises TStreamError("Error writing to stream").
  static int32_t Log(const TText& text);
};
