#include <gtest/gtest.h>

#include <vector>

#include "app/Addresses.h"
#include "text/Text.h"

namespace {

const TText Heading = u"Open the jukebox from a phone or computer on the same network:";
const TText NoAddress =
    u"No network address found: the jukebox is reachable from this machine only, at "
    u"http://localhost/";

TEST(AddressLines, NameEachAddressThenTheLocalName) {
  struct TCase {
    const char* Name;
    std::vector<TText> Addresses;
    TText LocalName;
    std::vector<TText> Lines;
  } const cases[] = {
      {"none", {}, u"", {NoAddress}},
      {"one address", {u"192.168.1.20"}, u"", {Heading, u"  http://192.168.1.20/"}},
      {"several addresses, in their order",
       {u"10.77.0.5", u"192.168.77.9", u"172.16.0.1"},
       u"",
       {Heading, u"  http://10.77.0.5/", u"  http://192.168.77.9/", u"  http://172.16.0.1/"}},
      {"addresses and the .local name last",
       {u"10.77.0.5", u"192.168.77.9"},
       u"jukebox.local",
       {Heading, u"  http://10.77.0.5/", u"  http://192.168.77.9/", u"  http://jukebox.local/"}},
      {"the .local name alone", {}, u"jukebox.local", {Heading, u"  http://jukebox.local/"}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(AddressLines(c.Addresses, c.LocalName), c.Lines) << c.Name;
  }
}

// The code's lines have one length, reset the colours they set, hold half
// blocks alone and are a square of modules, two rows a line; what they encode,
// the Linux tests read back with a QR reader.
TEST(QrCode, IsASquareOfHalfBlocksInItsOwnColours) {
  TText code = RenderQrCode(u"http://192.168.1.20/");
  ASSERT_FALSE(code.empty());
  std::vector<TText> lines = Cut(code, u"\r\n");
  size_t modules = lines.front().size() - 12;
  // A version-1 code is 21 modules wide, 29 with its quiet zone.
  EXPECT_GE(modules, 29u);
  EXPECT_EQ(lines.size(), (modules + 1) / 2);
  for (const TText& line : lines) {
    ASSERT_EQ(line.size(), lines.front().size());
    ASSERT_EQ(line.substr(0, 8), u"\x1b[40;97m");
    ASSERT_EQ(line.substr(line.size() - 4), u"\x1b[0m");
    for (char16_t c : line.substr(8, line.size() - 12)) {
      EXPECT_TRUE(c == u'\u2588' || c == u'\u2580' || c == u'\u2584' || c == u' ') << int(c);
    }
  }
}

// On a console that shows escape sequences as text, the code is the same
// square in the console's own colours: the modules of the coloured code, with
// its quiet zone, where the ink is the lighter colour; each half swapped for
// the other where the background is.
TEST(QrCode, InTheConsolesOwnColoursHoldsNoEscapeSequence) {
  const TText url = u"http://192.168.1.20/";
  std::vector<TText> coloured = Cut(RenderQrCode(url), u"\r\n");
  std::vector<TText> lightInk = Cut(RenderQrCode(url, TConsoleColours::LightOnDark), u"\r\n");
  std::vector<TText> darkInk = Cut(RenderQrCode(url, TConsoleColours::DarkOnLight), u"\r\n");
  ASSERT_EQ(lightInk.size(), coloured.size());
  ASSERT_EQ(darkInk.size(), coloured.size());
  auto swapped = [](char16_t c) {
    switch (c) {
      case u'\u2588':
        return u' ';
      case u' ':
        return u'\u2588';
      case u'\u2580':
        return u'\u2584';
      default:
        return u'\u2580';
    }
  };
  for (size_t i = 0; i < coloured.size(); ++i) {
    const TText& line = coloured[i];
    EXPECT_EQ(lightInk[i], line.substr(8, line.size() - 12)) << i;
    ASSERT_EQ(darkInk[i].size(), lightInk[i].size()) << i;
    for (size_t x = 0; x < lightInk[i].size(); ++x) {
      EXPECT_EQ(darkInk[i][x], swapped(lightInk[i][x])) << i << ", " << x;
    }
  }
  for (TConsoleColours colours : {TConsoleColours::LightOnDark, TConsoleColours::DarkOnLight}) {
    TText announcement = AddressAnnouncement({u"192.168.1.20"}, u"", colours);
    EXPECT_EQ(announcement.find(u'\x1b'), TText::npos) << ToUtf8(announcement);
  }
}

TEST(AddressAnnouncement, IsTheLinesAloneWithoutAnAddress) {
  EXPECT_EQ(AddressAnnouncement({}, u""), NoAddress);
}

}  // namespace
