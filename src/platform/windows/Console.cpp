#include "platform/Console.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Set once by PrepareConsole, before any other thread exists; an atomic so
// that a reader on another thread needs no lock.
std::atomic<TConsoleColours> Found{TConsoleColours::Escapes};

// The colours of the legacy console's sixteen attributes, for a console that
// does not give its own: blue, green and red bits, and a bright one.
COLORREF StandardColour(unsigned index) {
  if (index == 7) return RGB(192, 192, 192);
  if (index == 8) return RGB(128, 128, 128);
  BYTE on = (index & 8) != 0 ? 255 : 128;
  return RGB((index & 4) != 0 ? on : 0, (index & 2) != 0 ? on : 0, (index & 1) != 0 ? on : 0);
}

// Relative luminance, in thousandths, of the colour's sRGB values as they are.
uint32_t Luminance(COLORREF colour) {
  return 2126u * GetRValue(colour) + 7152u * GetGValue(colour) + 722u * GetBValue(colour);
}

// Which of the console's current colours is the lighter, in the palette it
// shows: its own, unless it gives none that tells them apart (Wine's console
// gives one of zeros).
TConsoleColours OwnColours(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFOEX info{};
  info.cbSize = sizeof info;
  if (!GetConsoleScreenBufferInfoEx(output, &info)) return TConsoleColours::LightOnDark;
  unsigned foreground = info.wAttributes & 0xf;
  unsigned background = (info.wAttributes >> 4) & 0xf;
  COLORREF fore = info.ColorTable[foreground], back = info.ColorTable[background];
  if (fore == back) {
    fore = StandardColour(foreground);
    back = StandardColour(background);
  }
  return Luminance(fore) >= Luminance(back) ? TConsoleColours::LightOnDark
                                            : TConsoleColours::DarkOnLight;
}

// Writes a sequence that resets the colours, which moves no cursor where the
// console acts on it; where it shows it as text instead, blanks what it showed
// and puts the cursor back.
bool SequencesAct(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
  constexpr std::wstring_view Probe = L"\x1b[0m";
  DWORD written = 0;
  if (!GetConsoleScreenBufferInfo(output, &before) ||
      !WriteConsoleW(output, Probe.data(), static_cast<DWORD>(Probe.size()), &written, nullptr) ||
      !GetConsoleScreenBufferInfo(output, &after)) {
    return false;
  }
  COORD from = before.dwCursorPosition, to = after.dwCursorPosition;
  if (from.X == to.X && from.Y == to.Y) return true;
  long shown = (static_cast<long>(to.Y) - from.Y) * after.dwSize.X + (to.X - from.X);
  if (shown > 0) {
    FillConsoleOutputCharacterW(output, L' ', static_cast<DWORD>(shown), from, &written);
  }
  SetConsoleCursorPosition(output, from);
  return false;
}

TConsoleColours Colours(HANDLE output) {
  DWORD mode = 0;
  // Not a console: the program draws nothing on it.
  if (!GetConsoleMode(output, &mode)) return TConsoleColours::Escapes;
  // The legacy console refuses the mode; Wine's takes it and still shows the
  // sequences as text.
  bool taken = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
               SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  if (taken && SequencesAct(output)) return TConsoleColours::Escapes;
  return OwnColours(output);
}

}  // namespace

void PrepareConsole(TTextView title) {
  // Else the window shows the executable's path, which says little among
  // other windows.
  std::wstring name(title.begin(), title.end());
  SetConsoleTitleW(name.c_str());
  Found = Colours(GetStdHandle(STD_OUTPUT_HANDLE));
}

TConsoleColours ConsoleColours() {
  return Found;
}
