// Song files that cannot be opened promptly: the player's control goes on
// while such a file loads, and commands that come meanwhile take effect in the
// order they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "PlayerRigLinux.h"
#include "TestSupport.h"
#include "http/WebServer.h"
#include "player/SongReader.h"
#include "web/RequestHandler.h"

namespace {

std::filesystem::path SongFile(const TSong* song) {
  return NativePath(song->Path);
}

class TStallTest : public TPlayerTest {
 protected:
  void SetUp() override {
    TPlayerTest::SetUp();
    Stalled = Rig().Song(u"stalled");
    File.emplace(SongFile(Stalled));
  }

  // Starts the change to the stalled song on a thread of its own and returns
  // once the change waits for the file.
  void BeginStalledChange() {
    Changer = std::jthread([this] { TMusicPlayer::SetSong(Stalled); });
    ASSERT_TRUE(File->WaitForOpen()) << "the change never opened the file";
  }

  // Lets the file open and waits for the change to end.
  void EndStalledChange() {
    File->Release();
    if (Changer.joinable()) Changer.join();
  }

  TSong* Stalled = nullptr;
  std::optional<TStalledFile> File;
  std::jthread Changer;

 public:
  // A test that failed halfway leaves the change waiting: let it end before
  // Changer joins it.
  ~TStallTest() override {
    if (File) File->Release();
  }
};

TEST_F(TStallTest, ControlAnswersAndSoundsRightWhileASongFileStalls) {
  TMusicPlayer::SetSong(Rig().Song(u"noise-a"));
  TMusicPlayer::Play();
  BeginStalledChange();
  EXPECT_EQ(TMusicPlayer::CurrentSong(), Stalled);
  EXPECT_TRUE(TMusicPlayer::Status().Loading);

  // The previous song fell silent as the change began; Pause and Play change
  // only the state of the song still loading.
  size_t stalled = Mix().Mark();
  EXPECT_TRUE(ReturnsInTime(TMusicPlayer::Pause));
  EXPECT_TRUE(ReturnsInTime(TMusicPlayer::Play));
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Playing);
  EXPECT_TRUE(IsSilent(Mix().WaitFrom(stalled, FramesIn(150))));

  // A change to a good song goes through and plays.
  TSong* good = Rig().Song(u"noise-b");
  EXPECT_TRUE(ReturnsInTime([good] { TMusicPlayer::SetSong(good); }));
  size_t start = Mix().Mark();
  EXPECT_TRUE(ReturnsInTime(TMusicPlayer::Play));
  EXPECT_EQ(TMusicPlayer::CurrentSong(), good);

  // The stalled load ends after the newer change: it is dropped unheard, and
  // the good song plays on to its end undisturbed.
  EndStalledChange();
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, Rig().NoiseB().size() + FramesIn(200)),
                                  Rig().NoiseB()));
  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  EXPECT_EQ(status.Song, good);
  EXPECT_FALSE(status.Loading);
  EXPECT_EQ(status.PlayState, TMusicPlayer::Playing);
  EXPECT_DOUBLE_EQ(status.SoundSeconds, Duration(SongFile(good)));
}

// Play and Pause that come while the change loads come after it: once the file
// has loaded, the song is where those commands, run in order, would leave it.
struct TOrder {
  const char* Name;
  std::vector<int32_t (*)()> During;  // the commands while the file stalls
  int32_t State;                      // the state once the file has loaded
};

void PrintTo(const TOrder& order, std::ostream* out) {
  *out << order.Name;
}

class TOrderTest : public TStallTest, public testing::WithParamInterface<TOrder> {};

TEST_P(TOrderTest, CommandsDuringTheLoadApplyToTheLoadedSong) {
  TMusicPlayer::SetSong(Rig().Song(u"noise-b"));
  TMusicPlayer::Play();
  BeginStalledChange();
  for (auto command : GetParam().During) EXPECT_TRUE(ReturnsInTime(command));
  size_t start = Mix().Mark();
  EndStalledChange();

  TMusicPlayer::TStatus status = TMusicPlayer::Status();
  EXPECT_EQ(status.Song, Stalled);
  EXPECT_EQ(status.PlayState, GetParam().State);
  EXPECT_DOUBLE_EQ(status.SoundSeconds, Duration(SongFile(Stalled)));
  if (GetParam().State != TMusicPlayer::Playing) {
    // Nothing sounds until Play, which starts the song from its beginning.
    EXPECT_TRUE(IsSilent(Mix().WaitFrom(start, FramesIn(150))));
    start = Mix().Mark();
    TMusicPlayer::Play();
  }
  EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, Rig().NoiseA().size() + FramesIn(200)),
                                  Rig().NoiseA()));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TOrderTest,
    testing::Values(
        TOrder{"None", {}, TMusicPlayer::Cued},
        TOrder{"Pause", {TMusicPlayer::Pause}, TMusicPlayer::Cued},
        TOrder{"Play", {TMusicPlayer::Play}, TMusicPlayer::Playing},
        TOrder{"PlayPause", {TMusicPlayer::Play, TMusicPlayer::Pause}, TMusicPlayer::Paused},
        TOrder{"PlayPausePlay",
               {TMusicPlayer::Play, TMusicPlayer::Pause, TMusicPlayer::Play},
               TMusicPlayer::Playing}),
    [](const auto& info) { return std::string(info.param.Name); });

// The whole server over the real player: requests to a song whose file cannot
// be read (a FIFO without a writer, a stalled file) cost no other request.
class TStalledServerTest : public TStallTest {
 protected:
  void SetUp() override {
    TStallTest::SetUp();
    Server = TWebServer::Create(0, MakeRequestHandler(*SongList));
    ASSERT_NE(Server->Port(), 0);
    Loop.emplace(*Server);
  }
  void TearDown() override {
    Loop.reset();
    Server.reset();
  }

  // Posts a command; what came back within the wait.
  std::string Post(const std::string& body) {
    TTestClient client(Server->Port());
    client.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
    return client.ReadAll(HangLimit);
  }
  // True when the command's whole page came back.
  bool Posts(const std::string& body) { return Post(body).ends_with("</html>\r\n"); }
  static std::string ChangeTo(const TSong* song) {
    return "form_name=changesong\r\nsong_id=" + std::to_string(song->ID) + "\r\n";
  }

  // True once the process is back to count threads.
  // Play, Pause and a change to a good song each answer, and the good song
  // plays. A command that does not answer ends the check: the mix may then be
  // held by what holds the command.
  void ExpectControl() {
    ASSERT_TRUE(Posts("form_name=play\r\n"));
    ASSERT_TRUE(Posts("form_name=pause\r\n"));  // from here the mix is silent
    size_t start = Mix().Mark();
    ASSERT_TRUE(Posts(ChangeTo(Rig().Song(u"noise-b"))));
    EXPECT_TRUE(StartsFromBeginning(Mix().WaitFrom(start, FramesIn(300)), Rig().NoiseB()));
  }

  std::unique_ptr<TWebServer> Server;
  std::optional<TServerLoop> Loop;
};

TEST_F(TStalledServerTest, AFifoSongFailsAtOnceAndControlGoesOn) {
  size_t threads = ThreadCount();
  TLogCapture log;
  TSong* fifo = Rig().Song(u"fifo");
  TOpenWatch watch(SongFile(fifo).parent_path());
  EXPECT_TRUE(Posts(ChangeTo(fifo)));
  EXPECT_TRUE(log.Contains("<<ERROR>> Sound.Load( 'mp3\\fifo.mp3' ) Failed!"));
  ExpectControl();
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_FALSE(watch.Opened(SongFile(fifo).filename()));
  UnblockReaders(SongFile(fifo));
}

TEST_F(TStalledServerTest, AStalledSongHoldsOnlyItsOwnRequest) {
  size_t threads = ThreadCount();
  std::string stuckAnswer;
  std::jthread stuck([&] { stuckAnswer = Post(ChangeTo(Stalled)); });
  ASSERT_TRUE(File->WaitForOpen());
  ExpectControl();
  // Once the file opens, the stalled request ends too, and so does its thread.
  File->Release();
  stuck.join();
  EXPECT_TRUE(stuckAnswer.ends_with("</html>\r\n"));
  EXPECT_TRUE(ThreadsSettleAt(threads));
}

// A tone whose pitch rises through its 4 s, at 128 kbit/s (16 KiB/s): each
// point of the song sounds unlike any other.
std::filesystem::path RisingTone(const std::filesystem::path& folder) {
  std::filesystem::path wav = folder / "rising.wav";
  std::filesystem::path song = folder / "rising.mp3";
  std::string command = "sox -V1 -n -r 44100 -c 2 -b 16 '" + wav.string() +
                        "' synth 4 sine 300-3000 vol 0.5 && lame --quiet -t -b 128 '" +
                        wav.string() + "' '" + song.string() + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot make the song: sox and lame?";
  return song;
}

// The share's song: the rising tone behind a tag as long as what Load reads,
// so that a stall in its music comes after the song has started.
class TSharedSongTest : public TStalledServerTest {
 protected:
  void SetUp() override {
    TStalledServerTest::SetUp();
    std::filesystem::path folder = Rig().ShareMount().parent_path();
    Backing = PaddedSong(RisingTone(folder), TAudioEngine::ReadAhead);
    Music = 10 + TAudioEngine::ReadAhead;
  }

  // The share lets go of whatever waits on it before the server goes.
  void TearDown() override {
    Shared.reset();
    TStalledServerTest::TearDown();
  }

  // Mounts the share over the song, stalling from that many bytes into its
  // music up to its last 4 KiB (its tags, were it to have some).
  TStallingShare* Share(size_t stallAt) {
    Shared.emplace(Rig().ShareMount(), Backing, Music + stallAt,
                   std::filesystem::file_size(Backing) - 4096);
    return &*Shared;
  }

  std::filesystem::path Backing;
  size_t Music = 0;
  std::optional<TStallingShare> Shared;
};

// 24 KiB into the music: 1.5 s into the song.
constexpr size_t StallAt = 24 * 1024;
// A run of silence that the song, once it sounds, never has.
constexpr int SilenceMs = 200;

TEST_F(TSharedSongTest, ASongThatReachesAStalledShareHoldsNoCommand) {
  TStallingShare* share = Share(StallAt);
  if (!share->NotMounted().empty()) GTEST_SKIP() << share->NotMounted();

  size_t threads = ThreadCount();
  size_t start = Mix().Mark();
  ASSERT_TRUE(Posts(ChangeTo(Rig().Song(u"share"))));
  ASSERT_TRUE(Posts("form_name=play\r\n"));
  ASSERT_TRUE(share->WaitForStalledRead()) << "the song never read into the stall";
  // The song has played up to the stalled bytes.
  Mix().WaitForSilence(start, FramesIn(SilenceMs));
  ASSERT_NO_FATAL_FAILURE(ExpectControl());

  // Once the share answers again, whatever waited on it ends, and control stays.
  share->Release();
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_EQ(TSongReader::Waiting(), 0u);
  EXPECT_TRUE(Posts("form_name=pause\r\n"));
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Paused);
}

TEST_F(TSharedSongTest, ASongThatReachesAStalledShareFallsSilentAndGoesOnFromThere) {
  TStallingShare* share = Share(StallAt);
  if (!share->NotMounted().empty()) GTEST_SKIP() << share->NotMounted();
  TFrames song = Decode(Backing);

  size_t start = Mix().Mark();
  ASSERT_TRUE(Posts(ChangeTo(Rig().Song(u"share"))));
  ASSERT_TRUE(Posts("form_name=play\r\n"));
  ASSERT_TRUE(share->WaitForStalledRead()) << "the song never read into the stall";
  size_t silent = Mix().WaitForSilence(start, FramesIn(SilenceMs));
  // It fell silent where its bytes ran out, not before: its first 1.5 s sounded.
  EXPECT_GT(Sounding(Mix().WaitFrom(start, silent - start)).size(), FramesIn(1000));

  // Pause and Play answer while the song waits for its bytes, and keep its place.
  ASSERT_TRUE(Posts("form_name=pause\r\n"));
  ASSERT_TRUE(Posts("form_name=play\r\n"));
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Playing);

  // The bytes come: the song sounds again from where it stopped, to its end,
  // each of its frames once.
  size_t released = Mix().Mark();
  share->Release();
  size_t end = Mix().WaitForSilence(released, FramesIn(SilenceMs));
  EXPECT_TRUE(SoundsLike(Mix().WaitFrom(start, end - start), song));
}

TEST_F(TSharedSongTest, SongsOnAHungShareLeaveABoundedNumberOfReadersWaiting) {
  // The share hangs 1.5 s into the song: each change to it loads, and once
  // dropped by the next change leaves its reader thread waiting in a read.
  TStallingShare* share = Share(StallAt);
  if (!share->NotMounted().empty()) GTEST_SKIP() << share->NotMounted();
  size_t threads = ThreadCount();
  TSong* hung = Rig().Song(u"share");
  TLogCapture log;
  for (size_t i = 0; i < TSongReader::MaxWaitingPerFileSystem; ++i) {
    ASSERT_TRUE(Posts(ChangeTo(hung)));
    ASSERT_TRUE(share->WaitForStalledRead());
  }
  EXPECT_EQ(TSongReader::Waiting(), TSongReader::MaxWaitingPerFileSystem - 1);
  EXPECT_EQ(log.CountStartingWith("<<ERROR>>"), 0u);

  // The next change drops the last of them, which waits too: as many as may
  // wait on one file system. So its load fails at once with the usual line,
  // and so does every further one, which has nothing more to drop.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Posts(ChangeTo(hung)));
    EXPECT_EQ(TSongReader::Waiting(), TSongReader::MaxWaitingPerFileSystem);
    EXPECT_LT(TMusicPlayer::Status().SoundSeconds, 0);
  }
  EXPECT_EQ(log.CountStartingWith("<<ERROR>> Sound.Load( 'mp3\\share.mp3' ) Failed!"), 2u);
  // Songs on other file systems load and play as ever.
  ExpectControl();

  share->Release();
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_EQ(TSongReader::Waiting(), 0u);
}

TEST_F(TSharedSongTest, LoadsStartedTogetherOnAHungShareOpenNoMoreReadersThanMayWait) {
  // The share hangs 1.5 s into the song: each reader that opens on it reads up
  // to there, and its thread then waits in a read for as long as the share hangs.
  TStallingShare* share = Share(StallAt);
  if (!share->NotMounted().empty()) GTEST_SKIP() << share->NotMounted();
  constexpr size_t Most = TSongReader::MaxWaitingPerFileSystem;
  size_t threads = ThreadCount();
  std::string song = SongFile(Rig().Song(u"share")).string();
  auto load = [&song] {
    std::unique_ptr<TSongReader> reader = TSongReader::Open(song);
    if (reader && !(reader->ReadStart(TAudioEngine::ReadAhead) && reader->StartThread())) {
      reader.reset();
    }
    return reader;
  };

  // More loads than may wait start at the same moment: no more than that many
  // open, whatever their timing; the rest fail once no reader on the share has
  // ended for a while.
  std::vector<std::unique_ptr<TSongReader>> readers(Most + 2);
  {
    std::latch start(static_cast<ptrdiff_t>(readers.size()));
    std::vector<std::jthread> loads;
    for (auto& reader : readers) {
      loads.emplace_back([&] {
        start.arrive_and_wait();
        reader = load();
      });
    }
  }
  auto opened = static_cast<size_t>(
      std::count_if(readers.begin(), readers.end(), [](const auto& reader) { return !!reader; }));
  EXPECT_EQ(opened, Most);

  // Dropped while their threads wait on the share, the readers that opened are
  // all that waits; and no further load opens.
  for (size_t i = 0; i < opened; ++i) ASSERT_TRUE(share->WaitForStalledRead());
  readers.clear();
  EXPECT_EQ(TSongReader::Waiting(), opened);
  EXPECT_FALSE(load());

  // Once the share answers, the waiting readers end and give their places back.
  share->Release();
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_EQ(TSongReader::Waiting(), 0u);
  EXPECT_TRUE(load());
  // The reader dropped in a read ends too, and is waited for.
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_EQ(TSongReader::Waiting(), 0u);
}

}  // namespace
