#include "platform/Process.h"

#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The most streams the C runtime allows at once: the universal one's, and
// the older msvcrt's, which refuses more.
constexpr uint64_t MostStreams = 8192;
constexpr uint64_t MostStreamsOfMsvcrt = 2048;

}  // namespace

bool TProcess::EnterExecutableFolder() {
  std::wstring executable(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
    if (length == 0) return false;
    if (length < executable.size()) {
      executable.resize(length);
      break;
    }
    executable.resize(2 * executable.size());
  }
  std::error_code error;
  std::filesystem::current_path(std::filesystem::path(executable).parent_path(), error);
  return !error;
}

void TProcess::AllowOpenFiles(uint64_t count) {
  // The files the program opens by name go through the C runtime's streams.
  if (_setmaxstdio(static_cast<int>(std::min(count, MostStreams))) == -1) {
    _setmaxstdio(static_cast<int>(std::min(count, MostStreamsOfMsvcrt)));
  }
}

void TProcess::IgnoreBrokenPipes() {}

void TProcess::LowerThreadPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void TProcess::QuietenSoundLibraries() {}
