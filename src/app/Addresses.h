// What the console shows once the server listens: the addresses at which a
// phone or a computer on the same network opens the jukebox, and a QR code of
// the first one for a phone's camera.
#pragma once

#include <vector>

#include "platform/Console.h"
#include "text/Text.h"

// The lines that name the addresses: a heading, then the URL of each IPv4
// address and of the .local name (localName, where there is one); without
// either, one line saying that only this machine reaches the jukebox.
std::vector<TText> AddressLines(const std::vector<TText>& addresses, TTextView localName);

// The QR code of text as lines of Unicode half blocks, each line two rows of
// modules, within the quiet zone that a reader needs. With Escapes, light
// modules are drawn bright white and dark ones black, whatever the terminal's
// own colours; on a console that shows escape sequences as text, in its own
// colours: a light module is the foreground where that is the lighter, else
// the background. Lines end with CR LF but the last. Empty when text does not
// fit a QR code.
TText RenderQrCode(TTextView text, TConsoleColours colours = TConsoleColours::Escapes);

// AddressLines, one per line, then the QR code of the first URL; lines end
// with CR LF but the last, as the console writer takes them.
TText AddressAnnouncement(const std::vector<TText>& addresses, TTextView localName,
                          TConsoleColours colours = TConsoleColours::Escapes);

// Writes AddressAnnouncement for this machine to the console, in one write,
// when standard output is one: in a pipe, a file or a service's journal it
// adds nothing to the log.
void AnnounceAddresses();
