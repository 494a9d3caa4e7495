// The player while its sound output goes away and comes back, also with the
// web server full. SDL's disk output stands for the sound card: it writes the
// final mix into a file. The output goes away when a write fails (the file may
// grow no further), and cannot open again while its folder is missing; it comes
// back once both are mended. SDL then reports the device lost exactly as when a
// card is unplugged or a sound server's connection breaks.
//
// The engine starts once per process and the first test needs a start without
// an output: each test runs in a process of its own under CTest, and in order
// when the program runs them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "PlayerRig.h"
#include "TestSupport.h"
#include "app/Startup.h"
#include "http/WebServer.h"
#include "web/RequestHandler.h"

namespace fs = std::filesystem;

namespace {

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
    TFrames frames;
    if (!WaitUntil([&] { return (frames = Read(File())).size() >= count; }, SoundLimit)) {
      ADD_FAILURE() << "the output put out " << frames.size() << " frames, not " << count;
    }
    return frames;
  }

  // The frames put out since the output last opened, once count frames from
  // mark on have sounded.
  TFrames WaitForSound(size_t mark, size_t count) const {
    TFrames frames;
    auto sounded = [&] {
      frames = Read(File());
      return mark < frames.size() &&
             Sounding(TFrames(frames.begin() + static_cast<ptrdiff_t>(mark), frames.end()))
                     .size() >= count;
    };
    if (!WaitUntil(sounded, SoundLimit)) {
      ADD_FAILURE() << "no " << count << " sounding frames after frame " << mark;
    }
    return frames;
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

// Waits until done() holds.
bool Await(const std::function<bool()>& done) {
  return WaitUntil(done, SoundLimit);
}

// Waits until the player's status shows what is asked.
bool AwaitStatus(const std::function<bool(const TMusicPlayer::TStatus&)>& shows) {
  return Await([&] { return shows(TMusicPlayer::Status()); });
}

// Waits until the output is open and the player knows it.
bool AwaitOpen() {
  return AwaitStatus([](const TMusicPlayer::TStatus& status) { return status.OutputOpen; });
}

bool AwaitLine(const TLogCapture& log, const std::string& line) {
  return Await([&] { return log.Contains(line); });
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

// The soft limit on open files set so that, beside the descriptors open now,
// count more can open; the limit before comes back when it goes.
class TFreeDescriptors {
 public:
  explicit TFreeDescriptors(size_t count) {
    getrlimit(RLIMIT_NOFILE, &Saved);
    // New descriptors take the lowest free numbers, and the limit bounds the
    // numbers: below it, count are free.
    rlimit limit = Saved;
    limit.rlim_cur = 0;
    for (size_t free = 0; free < count; ++limit.rlim_cur) {
      if (fcntl(static_cast<int>(limit.rlim_cur), F_GETFD) == -1) ++free;
    }
    Set = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~TFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &Saved); }
  TFreeDescriptors(const TFreeDescriptors&) = delete;
  TFreeDescriptors& operator=(const TFreeDescriptors&) = delete;

  bool IsSet() const { return Set; }

 private:
  rlimit Saved{};
  bool Set = false;
};

// Requests that hold their connection thread until released.
class THeldRequests {
 public:
  // Past HangLimit the test has failed to release it, and the request ends.
  int32_t Hold() {
    std::unique_lock lock(Mutex);
    ++Held;
    Changed.notify_all();
    if (!Changed.wait_for(lock, HangLimit, [this] { return Released; })) {
      ADD_FAILURE() << "a held request was never released";
    }
    return 0;
  }

  // True once count requests are held. A connection finds its thread in
  // moments, or never: past HangLimit, it has not been accepted.
  bool AwaitHeld(int count) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, HangLimit, [&] { return Held == count; });
  }

  void Release() {
    std::lock_guard lock(Mutex);
    Released = true;
    Changed.notify_all();
  }

 private:
  std::mutex Mutex;
  std::condition_variable Changed;
  int Held = 0;           // guarded by Mutex
  bool Released = false;  // guarded by Mutex
};

// The server at its bounds: every connection thread busy and the lingerer
// holding all it may. The descriptors that start-up allows for those bounds
// still let a song load and the output come back. Few connections stand for
// the server's bounds, with the limit on open files set for them.
TEST_F(TOutputTest, WithTheServerFullASongLoadsAndTheOutputComesBack) {
  constexpr TServerBounds Bounds{.ConnectionThreads = 8, .LingeringConnections = 8};
  // Answers that fit the server's send queue but not a client's window of 1 KiB.
  static const std::string LongAnswer(8192, 'a');
  // The test's own: a client for each connection, and its reads of the output's file.
  constexpr size_t OwnDescriptors = Bounds.ConnectionThreads + Bounds.LingeringConnections + 2;
  // Standard input, output and error are open already.
  TFreeDescriptors limit(DescriptorBudget(Bounds) - 3 + OwnDescriptors);
  ASSERT_TRUE(limit.IsSet());
  TLogCapture log(TModule::LogMask | TModule::LogThread);

  auto held = std::make_shared<THeldRequests>();
  TRequestHandler page = MakeRequestHandler(*SongList);
  auto server = TWebServer::Create(
      0,
      [held, page](TSession& session) {
        TText url = session.GetHeader(u"url");
        if (url == u"/hold") return held->Hold();
        if (url == u"/long") return session.SendBytes({LongAnswer});
        return page(session);
      },
      Bounds);
  ASSERT_NE(server->Port(), 0);
  TServerLoop loop(*server);
  // Before the server waits for its threads, also when the test fails.
  struct TRelease {
    std::shared_ptr<THeldRequests> Held;
    ~TRelease() { Held->Release(); }
  } release{held};

  // The lingerer full: each of its connections still has most of its answer
  // to send, and its thread has ended (a close that the lingerer refuses
  // waits in its thread for the client, which does not read).
  std::vector<std::unique_ptr<TTestClient>> lingering;
  for (size_t i = 0; i < Bounds.LingeringConnections; ++i) {
    lingering.push_back(std::make_unique<TTestClient>(server->Port(), 1024));
    lingering.back()->Send("GET /long HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(Await([&] {
    return log.CountStartingWith("Thread removed!") == Bounds.LingeringConnections;
  })) << "the lingerer did not take every connection";

  // Every connection thread busy, the last with a change of song.
  std::vector<std::unique_ptr<TTestClient>> holding;
  auto hold = [&] {
    holding.push_back(std::make_unique<TTestClient>(server->Port()));
    holding.back()->Send("GET /hold HTTP/1.0\r\n\r\n");
  };
  for (int i = 1; i < Bounds.ConnectionThreads; ++i) hold();
  ASSERT_TRUE(held->AwaitHeld(Bounds.ConnectionThreads - 1)) << "a connection found no thread";
  size_t mark = Rig().Output.WaitForFrames(0).size();
  std::string body =
      "form_name=changesong\r\nsong_id=" + std::to_string(Rig().Song(u"noise-long")->ID) + "\r\n";
  EXPECT_TRUE(Exchange(server->Port(), "POST / HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body)
                  .ends_with("</html>\r\n"));
  hold();
  ASSERT_TRUE(held->AwaitHeld(Bounds.ConnectionThreads)) << "a connection found no thread";
  EXPECT_GT(TMusicPlayer::Status().SoundSeconds, 0) << "the song did not load";
  Rig().Output.WaitForSound(mark, FramesPerSecond / 2);

  // The output goes and comes back, and the song goes on.
  LoseOutput(log, mark);
  Rig().Output.Return();
  ASSERT_TRUE(AwaitOpen()) << "the output did not open again";
  TFrames heard = Rig().Output.WaitForSound(0, FramesPerSecond / 2);
  EXPECT_TRUE(PlaceInSong(heard, FirstSoundingFrom(heard, 0), Rig().Decoded("noise-long")))
      << "what sounds is not the song";

  // Throughout, the lingerer held its connections, which it resets only at their deadline.
  for (auto& client : lingering) EXPECT_FALSE(client->IsReset());
  EXPECT_EQ(log.CountStartingWith("<<ERROR>>"), log.CountStartingWith(OutputLost));
  EXPECT_EQ(log.CountStartingWith(OutputLost), 1u);
}

}  // namespace
