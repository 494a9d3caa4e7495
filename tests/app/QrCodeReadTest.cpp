// The QR codes read back: each drawn code is turned into an image (qr-to-pbm)
// and decoded by zbarimg, which must find exactly the text it was drawn from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Addresses.h"
#include "text/Text.h"

namespace {

class QrCodeRead : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v zbarimg >/dev/null") != 0) {
      GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps --test installs it)";
    }
    // A folder of the test's own: CTest runs the tests of this program at once.
    std::string pattern = testing::TempDir() + "qr-code-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Folder = pattern;
  }

  void TearDown() override {
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }

  // What zbarimg reads in the code that text holds; empty when it reads none.
  // option: qr-to-pbm's for a code drawn in a console's own colours.
  std::string Read(TTextView text, const std::string& option = "") const {
    std::string drawn = Folder + "/drawn.txt", image = Folder + "/code.pbm";
    std::string read = Folder + "/read.txt";
    std::ofstream(drawn, std::ios::binary) << ToUtf8(text);
    std::string command = std::string(QR_TO_PBM) + " " + option + " <" + drawn + " >" + image +
                          " && zbarimg --nodbus --raw -q -Sdisable -Sqrcode.enable " + image +
                          " >" + read;
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream file(read, std::ios::binary);
    std::string decoded{std::istreambuf_iterator<char>(file), {}};
    // zbarimg ends each symbol it found with a line break.
    if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    return decoded;
  }

  std::string Folder;
};

TEST_F(QrCodeRead, GivesBackTheUrlOfEveryLength) {
  const TText urls[] = {
      u"http://1.2.3.4/",
      u"http://192.168.100.200/",
      u"http://jukebox.local/",
      u"http://the-living-room-jukebox-by-the-window-in-the-old-house.local/",
  };
  for (const TText& url : urls) {
    EXPECT_EQ(Read(RenderQrCode(url)), ToUtf8(url)) << ToUtf8(url);
    EXPECT_EQ(Read(RenderQrCode(url, TConsoleColours::LightOnDark), "--plain"), ToUtf8(url))
        << ToUtf8(url);
    EXPECT_EQ(Read(RenderQrCode(url, TConsoleColours::DarkOnLight), "--plain-dark"), ToUtf8(url))
        << ToUtf8(url);
  }
}

// The announcement's QR code is the first address's, after every line.
TEST_F(QrCodeRead, OfTheAnnouncementIsTheFirstAddress) {
  struct TCase {
    std::vector<TText> Addresses;
    TText LocalName;
    std::string First;
  } const cases[] = {
      {{u"10.77.0.5", u"192.168.77.9"}, u"jukebox.local", "http://10.77.0.5/"},
      {{u"192.168.77.9"}, u"", "http://192.168.77.9/"},
      {{}, u"jukebox.local", "http://jukebox.local/"},
  };
  for (const TCase& c : cases) {
    TText announcement = AddressAnnouncement(c.Addresses, c.LocalName);
    TText lines;
    for (const TText& line : AddressLines(c.Addresses, c.LocalName)) lines += line + u"\r\n";
    EXPECT_EQ(announcement.substr(0, lines.size()), lines) << c.First;
    EXPECT_EQ(Read(announcement), c.First);
  }
}

}  // namespace
