// The page as the bytes a browser receives.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "WebTest.h"

namespace {

using TPageTest = TWebTest;
using namespace ExpectedPage;

TEST_F(TPageTest, EmptyCatalogueWithoutSongIsExactlyTheTwentyOneFixedLines) {
  const std::string answer = Get();
  EXPECT_EQ(answer, Head() + Controls() + Tail());
  EXPECT_EQ(PageLines(answer).size(), 21u);
}

TEST_F(TPageTest, SongsGetOneBlockEachInCatalogueOrder) {
  AddSong(u"Intro");
  AddSong(u"Middle");
  AddSong(u"Outro");
  const std::string answer = Get();
  EXPECT_EQ(answer, Head() + Controls() + SongBlock(1, "Intro") + SongBlock(2, "Middle") +
                        SongBlock(3, "Outro") + Tail());
  EXPECT_EQ(PageLines(answer).size(), 21u + 6 * 3);
}

TEST_F(TPageTest, EveryGetGetsTheSamePageWhateverItsUrlOrMethodCase) {
  AddSong(u"Intro");
  const std::string page = Get("/");
  EXPECT_EQ(Get("/anything?x=1"), page);
  EXPECT_EQ(Get("/favicon.ico"), page);
  EXPECT_EQ(Request("get / HTTP/1.0\r\n\r\n"),
            AnswerHead("HTTP/1.0", page.size(), TBodyCoding::Identity) + page);
}

// Clients that ask in HTTP/1.0 or HTTP/1.1 refuse an answer without a status
// line; the page after the head, and every other answer, stays as it was.
TEST_F(TPageTest, OnlyHttp10And11GetAHeadThatStatesThePagesLength) {
  AddSong(u"Intro");
  TMusicPlayer::SetSong(SongList->front().get());  // the heading is a piece of its own
  const std::string page = Head() + Heading("Intro") + Controls() + SongBlock(1, "Intro") + Tail();
  struct TCase {
    std::string Request;
    std::string Head;
  };
  const std::vector<TCase> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       AnswerHead("HTTP/1.1", page.size(), TBodyCoding::Identity)},
      {"GET / HTTP/1.0\r\n\r\n", AnswerHead("HTTP/1.0", page.size(), TBodyCoding::Identity)},
      {"POST / HTTP/1.0\r\nContent-Length: 15\r\n\r\nform_name=pause",
       AnswerHead("HTTP/1.0", page.size(), TBodyCoding::Identity)},
      {"GET /\r\n\r\n", ""},  // no version: the empty line ends the head all the same
      {"POST /\r\n\r\n", ""},
      {"GET / HTTP/0.9\r\n\r\n", ""},
      {"GET / HTTP/1.2\r\n\r\n", ""},
      {"GET / HTTP/2.0\r\n\r\n", ""},
  };
  for (const TCase& test : cases)
    EXPECT_EQ(Request(test.Request), test.Head + page) << test.Request;
}

// Clients that accept gzip get the page as gzip, whose stated length is the
// length sent and whose bytes decode to the page as others get it; clients
// that do not, a simple request and a malformed list get today's bytes. Either
// answer of a version says that it varies by Accept-Encoding.
TEST_F(TPageTest, GzipGoesToTheClientsThatAcceptItAndDecodesToThePage) {
  for (int i = 1; i <= 200; ++i) AddSong(u"Song " + IntToStr(i) + u" & 'more'");
  struct TCase {
    std::optional<std::string> AcceptEncoding;  // none: no such header
    bool Gzip;
  };
  const std::vector<TCase> cases = {
      {std::nullopt, false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"GZIP", true},
      {"identity", false},
      {"gzip;q=0", false},
      {"*", true},
      {"*;q=0", false},
      {"x-gzip", true},
      {"gzip;;garbage", false},
  };
  for (const TSong* song : {static_cast<TSong*>(nullptr), (*SongList)[41].get()}) {
    if (song) {
      // The answer to the change itself is of the new version too.
      const std::string form = "form_name=changesong\r\nsong_id=42\r\n";
      const std::string changed =
          Request("POST / HTTP/1.1\r\nAccept-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(form.size()) + "\r\n\r\n" + form);
      const std::string body = changed.substr(changed.find("\r\n\r\n") + 4);
      EXPECT_EQ(changed, AnswerHead("HTTP/1.1", body.size(), TBodyCoding::Gzip) + body);
      EXPECT_EQ(Gunzip(body), Get());
    }
    const std::string page = Get();
    ASSERT_EQ(page.find("Currently Playing") != std::string::npos, song != nullptr);
    for (const std::string version : {"HTTP/1.0", "HTTP/1.1", ""}) {
      for (const TCase& test : cases) {
        std::string request = version.empty() ? "GET /\r\n" : "GET / " + version + "\r\n";
        if (test.AcceptEncoding) request += "Accept-Encoding: " + *test.AcceptEncoding + "\r\n";
        const std::string answer = Request(request + "\r\n");
        const std::string where =
            "'" + version + "' " + test.AcceptEncoding.value_or("(none)") + (song ? " song" : "");
        if (version.empty()) {
          EXPECT_EQ(answer, page) << where;
          continue;
        }
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        const TBodyCoding coding = test.Gzip ? TBodyCoding::Gzip : TBodyCoding::Identity;
        EXPECT_EQ(answer, AnswerHead(version, body.size(), coding) + body) << where;
        EXPECT_EQ(test.Gzip ? Gunzip(body) : body, page) << where;
        if (test.Gzip) {
          EXPECT_LT(body.size(), page.size() / 5) << where;
        }
      }
    }
  }
}

// The wire keeps the low 8 bits of each character, and the browser reads the
// bytes as windows-1252: up to U+00FF a name goes out byte for byte, above it
// as numeric references, and markup characters as references.
TEST_F(TPageTest, NamesAreEscapedInTheButtonAndTheHeading) {
  struct TCase {
    TText Name;
    std::string Shown;
  };
  const std::vector<TCase> cases = {
      {u"Caf\u00e9 \u00ff", "Caf\xe9 \xff"},
      {u"\u65e5\u672c", "&#26085;&#26412;"},
      {u"Rock 'n' Roll", "Rock &#39;n&#39; Roll"},
      {u"Tom & Jerry <b>\"live\"", "Tom &amp; Jerry &lt;b&gt;&quot;live&quot;"},
      {u"Note \U0001F3B5!", "Note &#127925;!"},
      {u"Bad \xDCFF byte", "Bad &#65533; byte"},
      {u"Cut \xD83C", "Cut &#65533;"},
      {u"\xDFB5\xD83C", "&#65533;&#65533;"},
      {u"\u0100\u20ac\uffff", "&#256;&#8364;&#65535;"},
      {u"", ""},
  };
  std::string expected = Head() + Heading(cases[0].Shown) + Controls();
  for (const TCase& test : cases) {
    int id = AddSong(test.Name).ID;
    expected += SongBlock(id, test.Shown);
  }
  expected += Tail();
  TMusicPlayer::SetSong(SongList->front().get());
  const std::string answer = Get();
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(answer.find('\''), std::string::npos);

  for (const TCase& test : cases) {
    TMusicPlayer::SetSong(&AddSong(test.Name));
    std::vector<std::string> lines = PageLines(Get());
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines[4] + "\r\n" + lines[5] + "\r\n", Heading(test.Shown));
  }
}

TEST_F(TPageTest, HeadingNamesTheSongSetAndStaysWhilePaused) {
  AddSong(u"Intro");
  AddSong(u"Rock 'n' Roll");
  const std::string songs = SongBlock(1, "Intro") + SongBlock(2, "Rock &#39;n&#39; Roll");

  const std::string changed = Post("form_name=changesong\r\nsong_id=2\r\n");
  EXPECT_EQ(changed, Head() + Heading("Rock &#39;n&#39; Roll") + Controls() + songs + Tail());
  EXPECT_EQ(PageLines(changed).size(), 21u + 6 * 2 + 2);

  EXPECT_EQ(Post("form_name=pause\r\n"), changed);
  EXPECT_EQ(Get(), changed);

  EXPECT_EQ(Post("form_name=changesong\r\nsong_id=1\r\n"),
            Head() + Heading("Intro") + Controls() + songs + Tail());
}

// A page larger than the connection's write queue goes out whole, with and
// without the heading in its middle.
TEST_F(TPageTest, APageLargerThanTheWriteQueueArrivesWhole) {
  std::string songs;
  for (int i = 1; i <= 1000; ++i) {
    AddSong(u"Song " + IntToStr(i));
    songs += SongBlock(i, "Song " + std::to_string(i));
  }
  ASSERT_GT(songs.size(), 128u * 1024);
  EXPECT_EQ(Get(), Head() + Controls() + songs + Tail());
  TMusicPlayer::SetSong(SongList->back().get());
  EXPECT_EQ(Get(), Head() + Heading("Song 1000") + Controls() + songs + Tail());
}

// Pages are written while other connections change the song: each page names
// one song whole, or none, and is otherwise complete, as it is and as gzip.
TEST_F(TPageTest, PagesStayWholeWhileTheSongChanges) {
  AddSong(u"First");
  AddSong(u"Second");
  const std::string songs = SongBlock(1, "First") + SongBlock(2, "Second");
  const std::vector<std::string> validPages = {
      Head() + Controls() + songs + Tail(),
      Head() + Heading("First") + Controls() + songs + Tail(),
      Head() + Heading("Second") + Controls() + songs + Tail(),
  };
  constexpr int Rounds = 20;
  auto changer = std::async(std::launch::async, [&] {
    for (int i = 0; i < Rounds; ++i) {
      Post("form_name=changesong\r\nsong_id=" + std::to_string(1 + i % 2) + "\r\n");
    }
  });
  auto getGzip = [&] {
    const std::string answer =
        Request("GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n");
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(answer, AnswerHead("HTTP/1.1", body.size(), TBodyCoding::Gzip) + body);
    return Gunzip(body);
  };
  std::vector<std::future<std::vector<std::string>>> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.push_back(std::async(std::launch::async, [&, gzip = reader % 2 == 1] {
      std::vector<std::string> pages;
      for (int i = 0; i < Rounds; ++i) pages.push_back(gzip ? getGzip() : Get());
      return pages;
    }));
  }
  changer.get();
  for (auto& reader : readers) {
    for (const std::string& page : reader.get()) {
      EXPECT_NE(std::find(validPages.begin(), validPages.end(), page), validPages.end()) << page;
    }
  }
}

}  // namespace
