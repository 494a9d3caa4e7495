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

TChannel::TState ChannelStateFor(int32_t playState) {
  switch (playState) {
    case TMusicPlayer::Playing:
      return TChannel::TState::Playing;
    case TMusicPlayer::Paused:
      return TChannel::TState::Paused;
    default:
      return TChannel::TState::Cued;
  }
}

const TSong* GetSongFromName(const std::array<TSong*, 3>& songs, const TText& name) {
  for (const TSong* song : songs) {
    if (song->Name == name) return song;
  }
  return nullptr;
}

double Duration(const std::filesystem::path& file) {
  Mix_Music* music = Mix_LoadMUS(file.c_str());
  double seconds = Mix_MusicDuration(music);
  Mix_FreeMusic(music);
  return seconds;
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
          const TSong* song = TMusicPlayer::CurrentSong.load();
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

  {
    std::lock_guard lock(TMusicPlayer::PlayerMutex);
    const TSong* song = TMusicPlayer::CurrentSong.load();
    ASSERT_NE(song, nullptr);
    const auto& sound = TMusicPlayer::CurrentSound;
    const TChannel& channel = *TMusicPlayer::CurrentChannel;
    int32_t state = TMusicPlayer::PlayState;
    if (song == songs[2]) {
      EXPECT_EQ(sound, nullptr);
      EXPECT_TRUE(channel.Empty());
      EXPECT_EQ(state, TMusicPlayer::Cued);
    } else {
      ASSERT_NE(sound, nullptr);
      // The sound was loaded from the current song's file: the two noises differ in length.
      EXPECT_DOUBLE_EQ(Mix_MusicDuration(sound->Handle()), Duration(NativePath(song->Path)));
      EXPECT_TRUE(channel.CuedFrom(sound.get()));
      EXPECT_EQ(channel.State(), ChannelStateFor(state));
    }
    // The engine agrees with the state.
    switch (state) {
      case TMusicPlayer::Cued:
        EXPECT_FALSE(Mix_PlayingMusic());
        break;
      case TMusicPlayer::Paused:
        EXPECT_TRUE(Mix_PausedMusic());
        break;
      default:
        EXPECT_FALSE(Mix_PausedMusic());
    }
  }
  ASSERT_NE(Duration(NativePath(songs[0]->Path)), Duration(NativePath(songs[1]->Path)));

  // And the player still plays a song from its beginning.
  TMusicPlayer::SetSong(songs[1]);
  size_t start = Mix().Mark();
  TMusicPlayer::Play();
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, FramesIn(200)), Rig().NoiseB()));
}

}  // namespace
