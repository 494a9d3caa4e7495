// What each request does to the player and what it gets back.
#include "WebTest.h"

namespace {

using THandlerTest = TWebTest;
using namespace ExpectedPage;

// The cases below depend on this number: 8 is the last valid song_id, 9 names no song, and the
// song that a test adds itself gets ID 9.
constexpr int SongCount = 8;

// Starts each test with songs 1 to 8 in the catalogue and none of them set as current.
class TCommandTest : public TWebTest {
 protected:
  void SetUp() override {
    TWebTest::SetUp();
    for (int i = 1; i <= SongCount; ++i) AddSong(u"Song " + IntToStr(i));
  }

  // The song blocks a page should hold, built from the numbers alone and not from the catalogue,
  // so that a fault in the catalogue cannot hide in the expectation.
  std::string Songs() const {
    std::string blocks;
    for (int i = 1; i <= SongCount; ++i) blocks += SongBlock(i, "Song " + std::to_string(i));
    return blocks;
  }
};

// One posted body and its effects. An empty Logged means that the player was given no command,
// though the page is still sent.
struct TCommandCase {
  std::string Body;
  std::vector<std::string> Logged;
  int CurrentID;  // 0: no song set
};

// Names the case in gtest's output, with the line ends escaped so that it stays on one line. It
// has to be in the namespace of TCommandCase, where gtest finds it through its argument.
std::ostream& operator<<(std::ostream& out, const TCommandCase& test) {
  return out << ::testing::PrintToString(test.Body);
}

// A class of its own, so that plain TEST_F tests can use TCommandTest without a parameter.
class TCommandTableTest : public TCommandTest,
                          public ::testing::WithParamInterface<TCommandCase> {};

TEST_P(TCommandTableTest, RunsTheCommandThenSendsThePage) {
  const TCommandCase& test = GetParam();
  const std::string answer = Post(test.Body);
  // Read once the answer is complete: a command that ran only after its page was sent could be
  // missing here.
  EXPECT_EQ(LoggedLines(), test.Logged);
  TSong* current = TMusicPlayer::CurrentSong();
  EXPECT_EQ(current ? current->ID : 0, test.CurrentID);
  // The page has to show the state after the command, so a changesong already gets the new heading
  // in its own answer.
  const std::string heading =
      test.CurrentID ? Heading("Song " + std::to_string(test.CurrentID)) : "";
  EXPECT_EQ(answer, Head() + heading + Controls() + Songs() + Tail());
}

// Shared by the cases that write 7 in different ways: with a sign, with letters behind it, after
// blanks, in hexadecimal as $7, and in binary as %111, which is 4 + 2 + 1.
const std::vector<std::string> NewSong7 = {"NewSong( 'Song 7' )"};

// Play and pause set no song, so their CurrentID stays 0. The cases also show that case does not
// matter in field names and commands, that song_id may come first, and that the last line needs no
// line end.
INSTANTIATE_TEST_SUITE_P(
    Commands, TCommandTableTest,
    ::testing::Values(TCommandCase{"form_name=play\r\n", {"Play()"}, 0},
                      TCommandCase{"form_name=PLAY\r\n", {"Play()"}, 0},
                      TCommandCase{"FORM_NAME=Pause", {"Pause()"}, 0},
                      TCommandCase{"form_name=pause", {"Pause()"}, 0},
                      // The command is not trimmed.
                      TCommandCase{"form_name=play \r\n", {}, 0},
                      TCommandCase{"form_name= pause\r\n", {}, 0},
                      TCommandCase{"form_name=stop\r\n", {}, 0},
                      TCommandCase{"form_name=\r\n", {}, 0}, TCommandCase{"song_id=3\r\n", {}, 0},
                      TCommandCase{"", {}, 0},
                      // The first form_name field counts.
                      TCommandCase{"form_name=pause\r\nform_name=play\r\n", {"Pause()"}, 0},
                      TCommandCase{"form_name=changesong\r\nsong_id=7\r\n", NewSong7, 7},
                      TCommandCase{"form_name=ChangeSong\r\nsong_id=+7\r\n", NewSong7, 7},
                      TCommandCase{"song_id=7abc\r\nform_name=changesong\r\n", NewSong7, 7},
                      TCommandCase{"form_name=changesong\r\nsong_id=$7\r\n", NewSong7, 7},
                      TCommandCase{"form_name=changesong\r\nsong_id=%111\r\n", NewSong7, 7},
                      TCommandCase{"form_name=changesong\r\nsong_id= \t7\r\n", NewSong7, 7},
                      TCommandCase{"form_name=changesong\r\nsong_id=8", {"NewSong( 'Song 8' )"}, 8},
                      TCommandCase{"form_name=changesong\r\nsong_id=1", {"NewSong( 'Song 1' )"}, 1},
                      // A song_id that names no song: nothing is set, played or logged.
                      TCommandCase{"form_name=changesong\r\n", {}, 0},
                      TCommandCase{"form_name=changesong\r\nsong_id=seven\r\n", {}, 0},
                      TCommandCase{"form_name=changesong\r\nsong_id=0\r\n", {}, 0},
                      TCommandCase{"form_name=changesong\r\nsong_id=9\r\n", {}, 0},
                      TCommandCase{"form_name=changesong\r\nsong_id=-7\r\n", {}, 0}));

TEST_F(TCommandTest, UrlencodedAndTextPlainBodiesCarryTheSameCommand) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  Post("form_name=changesong&song_id=3", urlencoded);
  EXPECT_EQ(TMusicPlayer::CurrentSong()->ID, 3);
  Post("form_name=changesong\r\nsong_id=5\r\n");
  EXPECT_EQ(TMusicPlayer::CurrentSong()->ID, 5);
  Post("form_name=pause", urlencoded);
  // A bare line feed separates fields too. The song_id belongs to no changesong here, so it is
  // ignored and song 5 stays set.
  Post("form_name=play\nsong_id=2\n");
  EXPECT_EQ(LoggedLines(), (std::vector<std::string>{"NewSong( 'Song 3' )", "NewSong( 'Song 5' )",
                                                     "Pause()", "Play()"}));
  EXPECT_EQ(TMusicPlayer::CurrentSong()->ID, 5);
}

TEST_F(TCommandTest, NewSongLogCarriesTheWholeNameInUtf8) {
  // The quotes in the name are logged as they are, without escaping, although the log line itself
  // puts quotes around the name.
  AddSong(u"Rock 'n' Roll \u65e5\u672c \u00e9");
  Post("form_name=changesong\r\nsong_id=9\r\n");
  EXPECT_EQ(LoggedLines(), std::vector<std::string>{
                               "NewSong( 'Rock 'n' Roll \xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9' )"});
}

TEST_F(TCommandTest, OtherMethodsGetNoBytesAndRunNoCommand) {
  const std::string body = "form_name=changesong\r\nsong_id=2\r\n";
  // "posts" shows that a method has to match whole and not just by its start; the empty method
  // leaves a request line that begins with a space.
  for (const std::string method : {"HEAD", "PUT", "DELETE", "OPTIONS", "posts", ""}) {
    for (const std::string version : {" HTTP/1.1", " HTTP/1.0", ""}) {
      // The body is a valid command, so a method wrongly taken for POST would set song 2. The
      // empty answer means that not even a status line is sent.
      EXPECT_EQ(Request(method + " /" + version +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
                "")
          << method << version;
    }
  }
  // Checked once after all 18 requests: a single command run by any of them would still show in
  // the log.
  EXPECT_EQ(LoggedLines(), std::vector<std::string>{});
  EXPECT_EQ(TMusicPlayer::CurrentSong(), nullptr);
}

}  // namespace
