// The player while its sound output goes away and comes back. SDL's disk
// output stands for the sound card: it writes the final mix into a file. The
// output goes away when a write fails (the file may grow no further), and
// cannot open again while its folder is missing; it comes back once both are
// mended. SDL then reports the device lost exactly as when a card is unplugged
// or a sound server's connection breaks.
//
// The engine starts once per process and the first test needs a start without
// an output: each test runs in a process of its own under CTest, and in order
// when the program runs them all.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "PlayerRig.h"

namespace fs = std::filesystem;

namespace {

// Each wait is for something that comes within the keeper's retry interval
// (2 s) or a few seconds of sound; past this, it hangs.
constexpr auto OutputTimeout = std::chrono::seconds(30);
constexpr size_t FramesPerSecond = TAudioEngine::Frequency;

// SDL's disk output into a folder of its own; absent until Return.
class TDiskOutput {
 public:
  TDiskOutput() : Folder(Work.Path() / "output"), Away(Work.Path() / "away") {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", File().c_str(), 1);
    // A write past the size limit fails instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    fs::create_directory(Away);
  }

  // Takes the output away: the open file may grow no further, so the next
  // write fails, and the folder is gone, so the output cannot open again.
  void TakeAway() {
    fs::rename(Folder, Away / "output");
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = fs::file_size(Away / "output" / "mix.raw");
    setrlimit(RLIMIT_FSIZE, &limit);
  }

  // All that the output put out before it went away.
  TFrames PutOutBefore() const { return Read(Away / "output" / "mix.raw"); }

  // Lets the output open again: the folder is back, empty, and files may grow.
  void Return() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    fs::remove_all(Away / "output");
    fs::create_directory(Folder);
  }

  bool IsThere() const { return fs::exists(Folder); }

  // The frames put out since the output last opened, once there are at least count.
  TFrames WaitForFrames(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + OutputTimeout;
    for (;;) {
      TFrames frames = Read(File());
      if (frames.size() >= count) return frames;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the output put out " << frames.size() << " frames, not " << count;
        return frames;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The frames put out since the output last opened, once count frames from
  // mark on have sounded.
  TFrames WaitForSound(size_t mark, size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + OutputTimeout;
    for (;;) {
      TFrames frames = Read(File());
      if (mark < frames.size() &&
          Sounding(TFrames(frames.begin() + static_cast<ptrdiff_t>(mark), frames.end())).size() >=
              count) {
        return frames;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << count << " sounding frames after frame " << mark;
        return frames;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  fs::path File() const { return Folder / "mix.raw"; }

  static TFrames Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TFrames frames(bytes.size() / sizeof(TFrame));
    if (!frames.empty()) std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(TFrame));
    return frames;
  }

  TWorkingFolder Work;
  fs::path Folder;
  fs::path Away;
};

// The player started over a folder of songs with the output absent.
class TOutputRig {
 public:
  static TOutputRig& Get() {
    static TOutputRig rig;
    return rig;
  }

  TDiskOutput Output;
  std::vector<std::string> StartUpLog;

  TSong* Song(std::u16string_view name) {
    for (const auto& song : *SongList) {
      if (song->Name == name) return song.get();
    }
    ADD_FAILURE() << "no song named " << ToUtf8(name);
    return nullptr;
  }

  // Decoded songs, once the output is open: the decoder needs its format.
  const TFrames& Decoded(const std::string& name) {
    auto [song, added] = Songs.try_emplace(name);
    if (added) song->second = Decode(FixturePath(name + ".mp3"));
    return song->second;
  }

 private:
  TOutputRig() {
    fs::create_directory("mp3");
    fs::copy_file(FixturePath("noise-long.mp3"), "mp3/noise-long.mp3");
    fs::copy_file(FixturePath("noise-b.mp3"), "mp3/noise-b.mp3");
    SongList = std::make_unique<TSongList>();
    TLogCapture log;
    TMusicPlayer::Init();
    StartUpLog = log.Lines();
  }

  std::map<std::string, TFrames> Songs;
};

// Waits until the player's status shows what is asked.
bool AwaitStatus(const std::function<bool(const TMusicPlayer::TStatus&)>& shows) {
  auto deadline = std::chrono::steady_clock::now() + OutputTimeout;
  while (!shows(TMusicPlayer::Status())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the output is open and the player knows it.
bool AwaitOpen() {
  return AwaitStatus([](const TMusicPlayer::TStatus& status) { return status.OutputOpen; });
}

bool AwaitLine(const TLogCapture& log, const std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + OutputTimeout;
  while (!log.Contains(line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Where in song the sound heard from frame from on is: the song frame that
// the 64 frames from there match, or none.
std::optional<size_t> PlaceInSong(const TFrames& heard, size_t from, const TFrames& song) {
  constexpr size_t Window = 64;
  if (from + Window > heard.size()) return std::nullopt;
  auto found = std::search(song.begin(), song.end(), heard.begin() + static_cast<ptrdiff_t>(from),
                           heard.begin() + static_cast<ptrdiff_t>(from + Window));
  if (found == song.end()) return std::nullopt;
  return static_cast<size_t>(found - song.begin());
}

size_t FirstSoundingFrom(const TFrames& frames, size_t from) {
  while (from < frames.size() && frames[from] == 0) ++from;
  return from;
}

const std::string OutputLost = "<<ERROR>> Audio.Output() Failed!";

class TOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    Rig();
    // Tests after the first start with the output there.
    if (!Rig().Output.IsThere()) {
      Rig().Output.Return();
      TMusicPlayer::Play();  // a command: the keeper tries at once
    }
    ASSERT_TRUE(AwaitOpen());
    TMusicPlayer::Reset();
    // Decoded while the output stays open: the decoder takes its format.
    Rig().Decoded("noise-long");
    Rig().Decoded("noise-b");
  }

  static TOutputRig& Rig() { return TOutputRig::Get(); }

  // Plays the long song until seconds of it have sounded; gives the frame of
  // the output where it began.
  size_t PlayLongSong(double seconds) {
    size_t mark = Rig().Output.WaitForFrames(0).size();
    TMusicPlayer::SetSong(Rig().Song(u"noise-long"));
    TMusicPlayer::Play();
    Rig().Output.WaitForSound(mark, static_cast<size_t>(seconds * FramesPerSecond));
    return mark;
  }

  // Takes the output away and waits until the player noticed; gives the
  // frames the song put out before.
  TFrames LoseOutput(const TLogCapture& log, size_t mark) {
    Rig().Output.TakeAway();
    EXPECT_TRUE(AwaitLine(log, OutputLost)) << "no loss noticed";
    EXPECT_FALSE(TMusicPlayer::Status().OutputOpen);
    TFrames before = Rig().Output.PutOutBefore();
    return Sounding(TFrames(before.begin() + static_cast<ptrdiff_t>(mark), before.end()));
  }

  // The song went on near where it was heard last: the decoder waits where the
  // output last took its sound, which runs ahead of the ear by what the output
  // held when it went (here 40 ms at most), and never starts the song again.
  static void ExpectNear(size_t at, size_t heardBefore) {
    EXPECT_LT(at, heardBefore + FramesIn(100));
    EXPECT_GT(at + FramesIn(100), heardBefore);
  }
};

TEST(TStartWithoutOutputTest, ASongChosenBeforeTheOutputIsTherePlaysFromItsBeginning) {
  TOutputRig& rig = TOutputRig::Get();
  if (rig.Output.IsThere()) GTEST_SKIP() << "needs a process that started without its output";
  ASSERT_EQ(rig.StartUpLog, std::vector<std::string>{"<<ERROR>> Audio.Init() Failed!"});

  TLogCapture log;
  TSong* song = rig.Song(u"noise-b");
  TMusicPlayer::SetSong(song);
  TMusicPlayer::Play();
  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  EXPECT_EQ(status.Song, song);
  EXPECT_EQ(status.PlayState, TMusicPlayer::Playing);
  // The song loads without an output, and waits for one.
  EXPECT_GE(status.SoundSeconds, 0);

  EXPECT_FALSE(status.OutputOpen);

  rig.Output.Return();
  // No command: the keeper finds the output on its own.
  ASSERT_TRUE(AwaitOpen());
  TFrames heard = rig.Output.WaitForSound(0, Sounding(rig.Decoded("noise-b")).size());
  EXPECT_TRUE(StartsFromBeginning(heard, rig.Decoded("noise-b")));
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Playing);
  // Neither the song nor the retries are logged.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST_F(TOutputTest, APlayingSongGoesOnWhereItStoppedOnceTheOutputIsBack) {
  TLogCapture log;
  size_t mark = PlayLongSong(1.5);
  size_t heardBefore = LoseOutput(log, mark).size();

  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  EXPECT_EQ(status.PlayState, TMusicPlayer::Playing);
  // The song keeps its sound, and with it its place, while the output is gone.
  EXPECT_GE(status.SoundSeconds, 0);

  Rig().Output.Return();
  // No command: the keeper opens the output again on its own.
  TFrames heard = Rig().Output.WaitForSound(0, FramesPerSecond / 2);
  size_t first = FirstSoundingFrom(heard, 0);
  std::optional<size_t> at = PlaceInSong(heard, first, Rig().Decoded("noise-long"));
  ASSERT_TRUE(at) << "what sounds is not the song";
  ExpectNear(*at, heardBefore);
  EXPECT_TRUE(HoldsFrom(heard, first,
                        TFrames(Rig().Decoded("noise-long").begin() + static_cast<ptrdiff_t>(*at),
                                Rig().Decoded("noise-long").end())));
  EXPECT_EQ(log.CountStartingWith(OutputLost), 1u);
}

TEST_F(TOutputTest, APausedSongStaysPausedAndPlayResumesWhereItWas) {
  TLogCapture log;
  size_t mark = PlayLongSong(1);
  TMusicPlayer::Pause();
  size_t heardBefore = LoseOutput(log, mark).size();
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Paused);

  Rig().Output.Return();
  ASSERT_TRUE(AwaitOpen());
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Paused);
  EXPECT_TRUE(IsSilent(Rig().Output.WaitForFrames(FramesPerSecond / 2)));

  size_t resumed = Rig().Output.WaitForFrames(0).size();
  TMusicPlayer::Play();
  TFrames heard = Rig().Output.WaitForSound(resumed, FramesPerSecond / 2);
  size_t first = FirstSoundingFrom(heard, resumed);
  std::optional<size_t> at = PlaceInSong(heard, first, Rig().Decoded("noise-long"));
  ASSERT_TRUE(at) << "what sounds is not the song";
  ExpectNear(*at, heardBefore);
  EXPECT_EQ(log.CountStartingWith(OutputLost), 1u);
}

TEST_F(TOutputTest, ASongChangedWhileTheOutputIsGonePlaysFromItsBeginningOnceItIsBack) {
  TLogCapture log;
  size_t mark = PlayLongSong(0.5);
  LoseOutput(log, mark);

  TSong* song = Rig().Song(u"noise-b");
  TMusicPlayer::SetSong(song);
  TMusicPlayer::Play();
  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  EXPECT_EQ(status.Song, song);
  EXPECT_EQ(status.PlayState, TMusicPlayer::Playing);

  Rig().Output.Return();
  TMusicPlayer::Play();  // the next command opens the output at once
  ASSERT_TRUE(AwaitOpen());
  TFrames heard = Rig().Output.WaitForSound(0, Sounding(Rig().Decoded("noise-b")).size());
  EXPECT_TRUE(StartsFromBeginning(heard, Rig().Decoded("noise-b")));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{OutputLost});
}

}  // namespace
