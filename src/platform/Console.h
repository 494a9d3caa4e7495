// The console a person reads the jukebox in: its title, and how it takes the
// colours of a picture such as the QR code of the jukebox's address.
#pragma once

#include "text/Text.h"

// How the console draws light and dark.
enum class TConsoleColours {
  // It takes the terminal's escape sequences, which set the colours.
  Escapes,
  // It shows them as text: plain characters in its own colours, whose
  // foreground is the lighter (light grey on black, as consoles start) ...
  LightOnDark,
  // ... or the darker (black on white).
  DarkOnLight,
};

// Names the console window title (on Windows; a Linux terminal keeps the title
// its user gave it) and finds out how the console takes colours. Called once
// at start, before the first line goes out: on Windows it asks the console to
// process escape sequences, and, where it agrees, writes one sequence that
// leaves no trace where it acts, to see whether it does; where it does not,
// what the sequence left is blanked again.
void PrepareConsole(TTextView title);

// What PrepareConsole found; Escapes before it ran, and always on Linux,
// whose terminals all take them.
TConsoleColours ConsoleColours();
