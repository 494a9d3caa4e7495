// A log sink for tests that records lines, and the bound of every wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "text/Text.h"

// A wait that runs out of this means that something hangs: every wait it bounds
// ends in well under a second, even on a loaded machine.
inline constexpr auto HangLimit = std::chrono::seconds(10);

// Records every line that passes the log filter while it lives, then restores
// the previous sink and mask.
class TLogCapture {
 public:
  explicit TLogCapture(int32_t mask = TModule::LogMask);
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<std::string> Lines() const;  // UTF-8
  bool Contains(const std::string& line) const;
  // The lines that begin with prefix.
  size_t CountStartingWith(const std::string& prefix) const;

 private:
  static int32_t Record(const TText& text);
  TLogFunc SavedFunc;
  int32_t SavedMask;
};
