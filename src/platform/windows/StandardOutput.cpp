#include "platform/StandardOutput.h"

#include <windows.h>

#include "platform/StreamError.h"

namespace {

// A console shows the bytes in its output code page, which is the system's
// ANSI one unless the program asks: the lines are UTF-8. It takes the colours
// of the terminal's escape sequences, as Linux's terminals do, only when asked
// too. Set once, before the first line; a redirected standard output is not a
// console and takes the bytes as they are.
HANDLE StandardOutput() {
  static const HANDLE output = [] {
    SetConsoleOutputCP(CP_UTF8);
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
      SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    return handle;
  }();
  return output;
}

}  // namespace

void WriteStandardOutput(std::string_view bytes) {
  // WriteFile, not the C runtime's write: that would turn each "\n" of a
  // standard output in text mode into "\r\n".
  HANDLE output = StandardOutput();
  while (!bytes.empty()) {
    DWORD written = 0;
    if (output == nullptr || output == INVALID_HANDLE_VALUE ||
        !WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      throw TStreamError("Error writing to stream");
    }
    bytes.remove_prefix(written);
  }
}

bool IsStandardOutputConsole() {
  DWORD mode = 0;
  return GetConsoleMode(StandardOutput(), &mode) != 0;
}
