/*
 * Nothing is prepared here, and the colours are escapes unconditionally.
 */
#include "platform/Console.h"

void PrepareConsole(TTextView) {}

TConsoleColours ConsoleColours() {
  return TConsoleColours::Escapes;
}
