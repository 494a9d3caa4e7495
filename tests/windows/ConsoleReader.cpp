// Runs a program on this program's console, as a window would show it, and keeps
// a copy of what the console holds for a test to read: the console's title,
// the program's process id, then each line of the console's buffer as UTF-8,
// without the spaces that pad it. The copy is written anew, whole, to DUMP
// whenever the buffer changes (written beside it, then moved, so that a reader
// never sees half of one); the text is what the console holds, not the bytes
// the program wrote, so an escape sequence that the console does not act on
// is there as it was written.
//
//   console-reader [--attributes HEX] DUMP STOP PROGRAM [ARGUMENTS...]
//
// --attributes sets the console's colours first, as the console's attributes
// (F0: black on white).
// It ends, ending the program by its process handle, once STOP exists, and
// by itself when the program ends, or after ten minutes at most. Paths as
// Windows names them. Exits 2 on wrong use, 1 when the console or the
// program cannot be had.
//
// Under Wine, start it on a terminal (script's, say): Wine's console there is
// one whose buffer can be read, while one made without a display takes no
// text at all.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD LookEveryMs = 50;
constexpr DWORD LongestRunMs = 10 * 60 * 1000;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

// A command line's argument, quoted as CreateProcess's parser takes it back.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// The lines of the console's buffer, up to the last that holds anything.
std::string BufferText(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return {};
  const SHORT width = info.dwSize.X;
  std::vector<std::string> lines;
  std::vector<CHAR_INFO> row(static_cast<size_t>(width));
  for (SHORT y = 0; y < info.dwSize.Y; ++y) {
    SMALL_RECT area{0, y, static_cast<SHORT>(width - 1), y};
    if (!ReadConsoleOutputW(console, row.data(), COORD{width, 1}, COORD{0, 0}, &area)) break;
    std::wstring line;
    for (const CHAR_INFO& cell : row) line += cell.Char.UnicodeChar;
    line.erase(line.find_last_not_of(L' ') + 1);
    lines.push_back(Utf8(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool WriteWhole(const std::wstring& path, const std::string& text) {
  std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  CloseHandle(file);
  return ok && MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

HANDLE Inheritable(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  long attributes = -1;
  if (argc > 2 && std::wstring(argv[1]) == L"--attributes") {
    attributes = std::wcstol(argv[2], nullptr, 16);
    first = 3;
  }
  if (argc < first + 3) {
    std::fputs("usage: console-reader [--attributes HEX] DUMP STOP PROGRAM [ARGUMENTS...]\n",
               stderr);
    return 2;
  }
  const std::wstring dump = argv[first], stop = argv[first + 1];
  std::wstring command;
  for (int i = first + 2; i < argc; ++i) {
    command += (i > first + 2 ? L" " : L"") + Quoted(argv[i]);
  }

  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && !AllocConsole()) {
    std::fputs("console-reader: no console\n", stderr);
    return 1;
  }
  HANDLE output = Inheritable(L"CONOUT$"), input = Inheritable(L"CONIN$");
  if (output == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
    std::fputs("console-reader: the console cannot be opened\n", stderr);
    return 1;
  }
  if (attributes >= 0) SetConsoleTextAttribute(output, static_cast<WORD>(attributes));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION program{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &program)) {
    std::fprintf(stderr, "console-reader: the program does not start (%lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(program.hThread);

  std::string written;
  bool ended = false;
  for (DWORD waited = 0; waited < LongestRunMs && !ended; waited += LookEveryMs) {
    ended = WaitForSingleObject(program.hProcess, LookEveryMs) == WAIT_OBJECT_0 ||
            GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES;
    wchar_t title[1024] = L"";
    GetConsoleTitleW(title, static_cast<DWORD>(std::size(title)));
    std::string text = "title: " + Utf8(title) + "\npid: " + std::to_string(program.dwProcessId) +
                       "\n" + BufferText(output);
    if (text != written && WriteWhole(dump, text)) written = text;
  }
  TerminateProcess(program.hProcess, 1);
  WaitForSingleObject(program.hProcess, 10000);
  CloseHandle(program.hProcess);
  return 0;
}
