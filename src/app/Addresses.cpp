#include "app/Addresses.h"

#include <qrencode.h>

#include <memory>
#include <string>

#include "platform/Log.h"
#include "platform/NetworkAddresses.h"
#include "platform/StandardOutput.h"

namespace {

// The light border around the code, in modules: what the QR code standard asks.
constexpr int QuietZone = 4;

// Each line of the code: the terminal's bright white on black, so that the
// code reads the same on a light terminal as on a dark one; the colours are
// reset before the line ends.
constexpr TTextView CodeLineStart = u"\x1b[40;97m";
constexpr TTextView CodeLineEnd = u"\x1b[0m";
constexpr TTextView LineBreak = u"\r\n";

struct TQrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The URLs to open the jukebox at: one per address, then the .local name's.
std::vector<TText> Urls(const std::vector<TText>& addresses, TTextView localName) {
  std::vector<TText> urls;
  for (const TText& address : addresses) urls.push_back(u"http://" + address + u"/");
  if (!localName.empty()) urls.push_back(u"http://" + TText(localName) + u"/");
  return urls;
}

TText Joined(const std::vector<TText>& lines) {
  TText text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += LineBreak;
    text += lines[i];
  }
  return text;
}

}  // namespace

std::vector<TText> AddressLines(const std::vector<TText>& addresses, TTextView localName) {
  std::vector<TText> urls = Urls(addresses, localName);
  if (urls.empty()) {
    return {
        u"No network address found: the jukebox is reachable from this machine only, at "
        u"http://localhost/"};
  }
  std::vector<TText> lines{u"Open the jukebox from a phone or computer on the same network:"};
  for (const TText& url : urls) lines.push_back(u"  " + url);
  return lines;
}

TText RenderQrCode(TTextView text, TConsoleColours colours) {
  std::string bytes = ToUtf8(text);
  // The smallest version that fits, at level L, the text's runs of digits in
  // the denser numeric mode: as qrencode's command draws it.
  std::unique_ptr<QRcode, TQrCodeFree> code(
      QRcode_encodeString(bytes.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  if (!code) return {};
  const int width = code->width;
  // Outside the code, the quiet zone and what rounds its rows up to whole
  // lines are light.
  auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= width) return true;
    return (code->data[y * width + x] & 1) == 0;
  };
  // The character's ink, its foreground, is what is drawn light, unless the
  // console's background is the lighter of its colours.
  const bool escapes = colours == TConsoleColours::Escapes;
  const bool inkIsLight = colours != TConsoleColours::DarkOnLight;
  std::vector<TText> lines;
  for (int y = -QuietZone; y < width + QuietZone; y += 2) {
    TText line(escapes ? CodeLineStart : TTextView{});
    for (int x = -QuietZone; x < width + QuietZone; ++x) {
      bool upper = light(x, y) == inkIsLight;
      bool lower = light(x, y + 1) == inkIsLight;
      line += upper ? (lower ? u'\u2588' : u'\u2580') : (lower ? u'\u2584' : u' ');
    }
    if (escapes) line += CodeLineEnd;
    lines.push_back(std::move(line));
  }
  return Joined(lines);
}

TText AddressAnnouncement(const std::vector<TText>& addresses, TTextView localName,
                          TConsoleColours colours) {
  TText announcement = Joined(AddressLines(addresses, localName));
  std::vector<TText> urls = Urls(addresses, localName);
  if (urls.empty()) return announcement;
  TText code = RenderQrCode(urls.front(), colours);
  if (code.empty()) return announcement;
  announcement += LineBreak;
  announcement += code;
  return announcement;
}

void AnnounceAddresses() {
  if (!IsStandardOutputConsole()) return;
  TApp::Log(AddressAnnouncement(NetworkAddresses(), MulticastDnsName(), ConsoleColours()));
}
