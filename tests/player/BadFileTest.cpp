// The player on the real engine with the files of Linux's song folder that
// hold no music, or that Linux alone can name: FIFOs, devices, names that are
// not UTF-8 or hold a backslash.
#include <gtest/gtest.h>

#include "PlayerRigLinux.h"

namespace {

int32_t State() {
  return TMusicPlayer::Status().PlayState;
}

bool HasSound() {
  return TMusicPlayer::Status().SoundSeconds >= 0;
}

using TPlaybackTest = TPlayerTest;

// Files the engine cannot load: one error line each, at once, no sound, the
// previous song silenced, and Play then does nothing. A good song plays again
// afterwards.
struct TBadFile {
  const char* Name;
  std::u16string_view Song;
  const char* Line;
  bool Opened;  // the engine may open it to look inside
};

void PrintTo(const TBadFile& file, std::ostream* out) {
  *out << file.Name;
}

class TBadFileTest : public TPlayerTest, public testing::WithParamInterface<TBadFile> {};

TEST_P(TBadFileTest, FailsWithOneErrorLineAndLeavesNoSound) {
  TMusicPlayer::SetSong(Rig().Song(u"noise-a"));
  TMusicPlayer::Play();

  TLogCapture log;
  TSong* bad = Rig().Song(GetParam().Song);
  std::filesystem::path file = NativePath(bad->Path);
  TOpenWatch watch(file.parent_path());
  if (!ReturnsInTime([bad] { TMusicPlayer::SetSong(bad); })) {
    ADD_FAILURE() << "SetSong hangs";
    UnblockReaders(file);
  }
  // What is no regular file is not even opened.
  if (!GetParam().Opened) {
    EXPECT_FALSE(watch.Opened(file.filename()));
  }
  size_t failed = Mix().Mark();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{GetParam().Line});
  EXPECT_EQ(TMusicPlayer::CurrentSong(), bad);
  EXPECT_FALSE(HasSound());
  TMusicPlayer::Play();
  EXPECT_EQ(State(), TMusicPlayer::Cued);
  TMusicPlayer::Pause();
  EXPECT_EQ(State(), TMusicPlayer::Cued);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(failed, FramesIn(150))));

  TMusicPlayer::SetSong(Rig().Song(u"noise-b"));
  size_t recovered = Mix().Mark();
  TMusicPlayer::Play();
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(recovered, FramesIn(200)), Rig().NoiseB()));
  EXPECT_EQ(log.Lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TBadFileTest,
    testing::Values(
        TBadFile{"Text", u"text", "<<ERROR>> Sound.Load( 'mp3\\text.mp3' ) Failed!", true},
        TBadFile{"Folder", u"folder", "<<ERROR>> Sound.Load( 'mp3\\folder.mp3' ) Failed!", false},
        TBadFile{"Missing", u"gone", "<<ERROR>> Sound.Load( 'mp3\\gone.mp3' ) Failed!", true},
        TBadFile{"Fifo", u"fifo", "<<ERROR>> Sound.Load( 'mp3\\fifo.mp3' ) Failed!", false},
        TBadFile{"Device", u"device", "<<ERROR>> Sound.Load( 'mp3\\device.mp3' ) Failed!", false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Every catalogued file plays, whatever bytes its name holds.
TEST_F(TPlaybackTest, NamesThatAreNotUtf8OrHoldABackslashPlay) {
  for (std::u16string_view name : {u"caf\xDCE9", u"slash"}) {
    TLogCapture log;
    TMusicPlayer::SetSong(Rig().Song(name));
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    size_t start = Mix().Mark();
    TMusicPlayer::Play();
    EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, FramesIn(150)), Rig().NoiseA()));
  }
}

}  // namespace
