// A song whose name goes beyond ASCII and beyond Latin-1, from the folder to
// the speaker and the page.
#include <gtest/gtest.h>

#include <string>

#include "PlayerRig.h"
#include "web/Page.h"

namespace {

using TSongNameTest = TPlayerTest;

std::string PageShowing(const TSong* song) {
  TPage page(*SongList);
  std::string bytes;
  for (std::string_view piece : page.Version(song)->Identity()) bytes += piece;
  return bytes;
}

TEST_F(TSongNameTest, ANameWithAnAccentAndANoteIsListedPlaysAndShowsOnThePage) {
  TSong* song = Rig().Song(u"Café ♫");
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->Path, u"mp3\\Café ♫.mp3");

  TLogCapture log;
  TMusicPlayer::SetSong(song);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  size_t start = Mix().Mark();
  TMusicPlayer::Play();
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, FramesIn(150)), Rig().NoiseA()));

  // The page's bytes are read as windows-1252: é is its own byte, ♫ a reference.
  std::string page = PageShowing(song);
  EXPECT_NE(page.find("Currently Playing: Caf\xE9 &#9835;</h2>"), std::string::npos);
  EXPECT_NE(page.find("<input type=\"submit\" value=\"Caf\xE9 &#9835;\" />"), std::string::npos);
}

}  // namespace
