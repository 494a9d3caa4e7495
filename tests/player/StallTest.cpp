// Song files that cannot be opened promptly: the player's control goes on
// while such a file loads, and commands that come meanwhile take effect in the
// order they came.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "PlayerRig.h"
#include "http/WebServer.h"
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
    client.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return client.ReadAll(HangLimit);
  }
  // True when the command's whole page came back.
  bool Posts(const std::string& body) { return Post(body).ends_with("</html>\r\n"); }
  static std::string ChangeTo(const TSong* song) {
    return "form_name=changesong\r\nsong_id=" + std::to_string(song->ID) + "\r\n";
  }

  // True once the process is back to count threads.
  static bool ThreadsSettleAt(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (ThreadCount() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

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

// A song file behind an ID3 tag of padding bytes, so that the music begins
// after whatever the player reads before the song starts.
std::filesystem::path PaddedSong(const std::filesystem::path& folder, size_t padding) {
  std::string tag("ID3\x04\x00\x00", 6);  // version 2.4, no flags; the size follows
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((padding >> shift) & 0x7F);
  tag.append(padding, '\0');
  std::ifstream song(FixturePath("noise-long.mp3"), std::ios::binary);
  std::filesystem::path padded = folder / "padded.mp3";
  std::ofstream(padded, std::ios::binary) << tag << song.rdbuf();
  return padded;
}

TEST_F(TStalledServerTest, AShareThatStallsWhileItsSongPlaysHoldsNoCommand) {
  // The share answers the song's start and its tags at the end, then stalls
  // 32 KiB (2 s) into the music, for longer than any command may take.
  std::filesystem::path mount = TPlayerRig::Get().ShareMount();
  std::filesystem::path backing = PaddedSong(mount.parent_path(), TAudioEngine::ReadAhead);
  size_t music = 10 + TAudioEngine::ReadAhead;
  size_t size = std::filesystem::file_size(backing);
  TStallingShare share(mount, backing, music + 32 * 1024, size - 4096);
  if (!share.NotMounted().empty()) GTEST_SKIP() << share.NotMounted();

  size_t threads = ThreadCount();
  EXPECT_TRUE(Posts(ChangeTo(Rig().Song(u"share"))));
  ASSERT_TRUE(share.WaitForStalledRead()) << "the song never read into the stall";
  ASSERT_NO_FATAL_FAILURE(ExpectControl());

  // Once the share answers again, whatever waited on it ends, and control stays.
  share.Release();
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_TRUE(Posts("form_name=pause\r\n"));
  EXPECT_EQ(TMusicPlayer::Status().PlayState, TMusicPlayer::Paused);
}

}  // namespace
