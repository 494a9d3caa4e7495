// The player without any audio output: start-up logs the engine failure and goes
// on; songs then fail to load, each with its error line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "PlayerRig.h"

namespace {

TEST(TNoAudioTest, StartUpLogsTheFailureAndEachSongFailsToLoad) {
  // No audio driver has that name, so the engine cannot start.
  setenv("SDL_AUDIODRIVER", "unavailable", 1);
  TWorkingFolder folder;
  std::filesystem::create_directory("mp3");
  std::filesystem::copy_file(FixturePath("noise-a.mp3"), "mp3/noise-a.mp3");
  SongList = std::make_unique<TSongList>();

  TLogCapture log;
  TMusicPlayer::Init();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<<ERROR>> Audio.Init() Failed!"});
  ASSERT_EQ(SongList->size(), 1u);

  TSong* song = SongList->front().get();
  TMusicPlayer::SetSong(song);
  TMusicPlayer::Play();
  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  EXPECT_EQ(status.Song, song);
  EXPECT_EQ(status.SoundSeconds, -1);
  EXPECT_FALSE(status.Loading);
  EXPECT_EQ(status.PlayState, TMusicPlayer::Cued);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"<<ERROR>> Audio.Init() Failed!",
                                      "<<ERROR>> Sound.Load( 'mp3\\noise-a.mp3' ) Failed!"}));
}

}  // namespace
