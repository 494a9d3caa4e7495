// The whole server over the real player while standard output is held: a pipe
// that nobody reads, as a console whose text is being selected holds it, or a
// terminal stopped by Ctrl+S. Commands answer and take effect all the same;
// the log's lines come out once the pipe is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeldStandardOutput.h"
#include "PlayerRig.h"
#include "TestSupport.h"
#include "platform/LogWriter.h"
#include "web/RequestHandler.h"

namespace {

// Names as long as those of live recordings and of classical works, so that a
// thousand changes of song log far more than the pipe and the log hold.
const TText LongName =
    u"Symphony No. 9 in D minor, Op. 125 - IV. Presto - Allegro assai (Live at the Hall, "
    u"recorded on a rainy evening in the autumn of that year)";

class THeldOutputTest : public TPlayerTest {
 protected:
  void SetUp() override {
    TPlayerTest::SetUp();
    SavedSink = TModule::LogFunc;
  }
  void TearDown() override {
    Loop.reset();
    Server.reset();
    TModule::LogFunc = SavedSink;
  }

  // A song of that name, a copy of the fixture, added to the catalogue as the
  // folder listing would.
  TSong* AddSong(const TText& name, const std::string& fixture) {
    std::filesystem::copy_file(FixturePath(fixture),
                               std::filesystem::path(u"mp3") / (name + u".mp3"));
    SongList->push_back(TSong::Create(u"mp3\\" + name + u".mp3"));
    return SongList->back().get();
  }

  void StartServer() {
    Server = TWebServer::Create(0, MakeRequestHandler(*SongList));
    Loop.emplace(*Server);
  }

  // True when the command's whole page came back within HangLimit.
  bool Posts(const std::string& body) {
    TTestClient client(Server->Port());
    client.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
    return client.ReadAll(HangLimit).ends_with("</html>\r\n");
  }

  TLogFunc SavedSink = nullptr;
  std::unique_ptr<TWebServer> Server;
  std::optional<TServerLoop> Loop;
};

int32_t State() {
  return TMusicPlayer::Status().PlayState;
}

std::string NewSongLine(const TSong* song) {
  return "NewSong( '" + ToUtf8(song->Name) + "' )\r\n";
}

// What a command did while the output was held: answered, and in effect.
struct TDone {
  bool Answered;
  bool InEffect;
};

TEST_F(THeldOutputTest, CommandsAnswerAndTakeEffectAndTheLinesFollowOnceTheOutputMoves) {
  // Made before the output is held, and before the console writer is the
  // log's sink: the lines go into the pipe alone.
  TSong* songs[] = {AddSong(LongName + u" (1)", "noise-a.mp3"),
                    AddSong(LongName + u" (2)", "noise-b.mp3")};
  StartServer();
  constexpr int Changes = 1000;
  std::vector<std::string> expected;
  std::vector<TDone> done;
  std::optional<THeldStandardOutput> held(std::in_place);
  TModule::LogFunc = TApp::Log;
  // Nothing may go to standard output while it is held, the test's own
  // failures included: they are noted, and told once it moves again. The
  // first command that does not answer ends the run.
  auto run = [&](const std::string& form, const std::string& line, auto inEffect) {
    expected.push_back(line);
    done.push_back({Posts(form), false});
    done.back().InEffect = done.back().Answered && inEffect();
    return done.back().Answered;
  };
  bool answered = true;
  for (int i = 0; i < Changes && answered; ++i) {
    TSong* song = songs[i % 2];
    answered = run("form_name=changesong\r\nsong_id=" + std::to_string(song->ID) + "\r\n",
                   NewSongLine(song), [&] { return TMusicPlayer::CurrentSong() == song; });
  }
  size_t paused = 0;
  bool silent = false;
  if (answered) {
    answered =
        run("form_name=play\r\n", "Play()\r\n", [] { return State() == TMusicPlayer::Playing; });
  }
  if (answered) {
    answered =
        run("form_name=pause\r\n", "Pause()\r\n", [] { return State() == TMusicPlayer::Paused; });
    paused = Mix().Mark();
    silent = IsSilent(Mix().WaitFrom(paused, FramesIn(150)));
  }
  if (answered) {
    run("form_name=play\r\n", "Play()\r\n", [] { return State() == TMusicPlayer::Playing; });
  }
  THeldStandardOutput::TReleased out = held->Release();
  held.reset();

  ASSERT_EQ(done.size(), size_t{Changes + 3}) << "command " << done.size() << " did not answer";
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_TRUE(done[i].Answered) << "command " << i;
    EXPECT_TRUE(done[i].InEffect) << "command " << i;
  }
  EXPECT_TRUE(silent) << "sound after the pause";
  EXPECT_TRUE(out.WrittenOut);

  // Every line whole and in order, up to what the pipe and the log hold; past
  // that, each run of lines the log had no room for is one line that counts
  // them, in their place. Shorter lines may still find room after longer ones.
  const std::string notice = "<<ERROR>> Log.Write( ";
  size_t next = 0, kept = 0, notices = 0;
  bool afterNotice = false;
  for (size_t start = 0; start < out.Bytes.size();) {
    size_t end = out.Bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string line = out.Bytes.substr(start, end + 2 - start);
    start = end + 2;
    if (line.starts_with(notice)) {
      ASSERT_FALSE(afterNotice) << "two notices in a row";
      size_t count = std::stoul(line.substr(notice.size()));
      ASSERT_EQ(line, TLogWriter::DroppedLine(count));
      if (notices++ == 0) {
        EXPECT_GE(kept + expected.at(next).size(), TApp::LogBound)
            << "less than the bound was kept";
      }
      next += count;
      afterNotice = true;
      continue;
    }
    ASSERT_LT(next, expected.size()) << "more lines than commands";
    ASSERT_EQ(line, expected[next]) << "line " << next << " broken or out of order";
    ++next;
    if (notices == 0) kept += line.size();
    afterNotice = false;
  }
  EXPECT_EQ(next, expected.size()) << "lines lost without a notice";
  EXPECT_GT(notices, 0u) << "every line fitted: the run logs too little to reach the bound";
}

}  // namespace
