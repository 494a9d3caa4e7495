// A log sink for tests that records lines, and the bounds of the waits (Wait.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Wait.h"
#include "platform/Log.h"
#include "text/Text.h"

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
