// Commands from many connection threads at once, with page writers reading the
// current song meanwhile.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>

#include "PlayerRig.h"

namespace {

constexpr int CommandThreads = 8;
constexpr int CommandsPerThread = 150;
constexpr int PageWriters = 2;

using TConcurrencyTest = TPlayerTest;

const TSong* GetSongFromName(const std::array<TSong*, 3>& songs, const TText& name) {
  for (const TSong* song : songs) {
    if (song->Name == name) return song;
  }
  return nullptr;
}

TEST_F(TConcurrencyTest, CommandsFromManyThreadsLeaveAMatchingSet) {
  std::array<TSong*, 3> songs = {Rig().Song(u"noise-a"), Rig().Song(u"noise-b"),
                                 Rig().Song(u"text")};
  TLogCapture log;
  std::atomic<int> badLoads{0};
  std::atomic<bool> commandsDone{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < CommandThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(t + 1));
        for (int i = 0; i < CommandsPerThread; ++i) {
          switch (random() % 6) {
            case 0:
            case 1:
            case 2: {
              TSong* song = songs[random() % 3];
              if (song == songs[2]) ++badLoads;
              TMusicPlayer::SetSong(song);
              break;
            }
            case 3:
            case 4:
              TMusicPlayer::Play();
              break;
            default:
              TMusicPlayer::Pause();
          }
        }
      });
    }
    std::vector<std::jthread> pageWriters;
    for (int w = 0; w < PageWriters; ++w) {
      pageWriters.emplace_back([&] {
        while (!commandsDone) {
          // A page names either no song or a whole song of the list.
          const TSong* song = TMusicPlayer::CurrentSong();
          if (song != nullptr) {
            EXPECT_EQ(song, GetSongFromName(songs, song->Name));
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    commandsDone = true;
  }

  std::string line = "<<ERROR>> Sound.Load( 'mp3\\text.mp3' ) Failed!";
  EXPECT_EQ(log.Lines(), std::vector<std::string>(static_cast<size_t>(badLoads.load()), line));

  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  ASSERT_NE(status.Song, nullptr);
  EXPECT_FALSE(status.Loading);
  if (status.Song == songs[2]) {
    EXPECT_LT(status.SoundSeconds, 0);
    EXPECT_EQ(status.PlayState, TMusicPlayer::Cued);
  } else {
    // The sound was loaded from the current song's file: the two noises differ in length.
    EXPECT_DOUBLE_EQ(status.SoundSeconds, Duration(NativePath(status.Song->Path)));
  }
  // The engine agrees with the state: only a playing song may sound.
  if (status.PlayState != TMusicPlayer::Playing) {
    EXPECT_TRUE(IsSilent(Mix().WaitFrom(Mix().Mark(), FramesIn(100))));
  }
  ASSERT_NE(Duration(NativePath(songs[0]->Path)), Duration(NativePath(songs[1]->Path)));

  // And the player still plays a song from its beginning.
  TMusicPlayer::SetSong(songs[1]);
  size_t start = Mix().Mark();
  TMusicPlayer::Play();
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, FramesIn(200)), Rig().NoiseB()));
}

}  // namespace
