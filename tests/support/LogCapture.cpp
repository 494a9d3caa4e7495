/*
 * Puts its own sink and mask in place of the log's and gathers the lines in one list for the whole
 * process. A new capture empties that list, even for one still alive, and captures that nest must
 * end in reverse order to restore the right sink.
 */
#include "LogCapture.h"

#include <algorithm>
#include <mutex>

namespace {

// Guards CapturedLines: sinks are called from connection threads.
std::mutex CaptureMutex;
std::vector<std::string> CapturedLines;

}  // namespace

TLogCapture::TLogCapture(int32_t mask) : SavedFunc(TModule::LogFunc), SavedMask(TModule::LogMask) {
  std::lock_guard lock(CaptureMutex);
  CapturedLines.clear();
  TModule::LogMask = mask;
  TModule::LogFunc = Record;
}

TLogCapture::~TLogCapture() {
  TModule::LogFunc = SavedFunc;
  TModule::LogMask = SavedMask;
}

int32_t TLogCapture::Record(const TText& text) {
  std::lock_guard lock(CaptureMutex);
  CapturedLines.push_back(ToUtf8(text));
  return 0;
}

// Returns a copy, so that callers can search it without the lock while Record goes on appending.
std::vector<std::string> TLogCapture::Lines() const {
  std::lock_guard lock(CaptureMutex);
  return CapturedLines;
}

bool TLogCapture::Contains(const std::string& line) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t TLogCapture::CountStartingWith(const std::string& prefix) const {
  auto lines = Lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.starts_with(prefix); }));
}
