#include "http/Session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "http/Limits.h"

namespace {

// A session over one end of a socket pair; the test plays the client on the other.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    Session.Connection = TConnection::Create(TConnectedSocket(TFileDescriptor(ends[0])));
    Client = ends[1];
  }
  void TearDown() override {
    Session.Connection->Close();
    ::close(Client);
  }

  // Sends the request bytes, then closes the client's sending side.
  void Request(const std::string& bytes) {
    ASSERT_EQ(::send(Client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::shutdown(Client, SHUT_WR);
  }

  std::string Answer() {
    Session.Connection->Close();
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(Client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    return answer;
  }

  TSession Session;
  int Client = -1;
};

TEST_F(SessionTest, ReadsTheRequestLineAndHeadersInOrder) {
  Request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData,
            (std::vector<TText>{u"Method: GET", u"URL: /", u"Version: HTTP/1.1", u"Host: a"}));
  EXPECT_EQ(Session.GetHeader(u"method"), u"GET");
  EXPECT_EQ(Session.GetHeader(u"URL"), u"/");
  EXPECT_EQ(Session.GetHeader(u"url"), u"/");
  EXPECT_EQ(Session.GetHeader(u"HOST"), u"a");
  EXPECT_EQ(Session.GetHeader(u"accept"), u"");
}

TEST_F(SessionTest, LineEndsAreLfOrNulAndCrIsDroppedAnywhere) {
  Request(std::string("GET /x HTTP/1.0\nA: a\rb\nB: c\0C: d\n\n", 34));
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData, (std::vector<TText>{u"Method: GET", u"URL: /x",
                                                    u"Version: HTTP/1.0", u"A: ab", u"B: c",
                                                    u"C: d"}));
}

TEST_F(SessionTest, RequestLineIsCutAtEverySingleSpace) {
  Request("GET  /x HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.GetHeader(u"method"), u"GET");
  EXPECT_EQ(Session.GetHeader(u"url"), u"");
  EXPECT_EQ(Session.GetHeader(u"version"), u"/x");
}

TEST_F(SessionTest, ShortRequestLineGivesEmptyWords) {
  Request("GET\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData, (std::vector<TText>{u"Method: GET", u"URL: ", u"Version: "}));
}

TEST_F(SessionTest, NoRequestWhenTheFirstLineIsEmpty) {
  Request("\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Session.ReadIncData(), 0);
}

TEST_F(SessionTest, PeerGoneBeforeAnyByteFailsTheConnectedCheck) {
  ::shutdown(Client, SHUT_WR);
  EXPECT_EQ(Session.ReadIncData(), 0);
  EXPECT_FALSE(Session.Connection->Socket.IsOpen());
  Session.Connection->Close();  // a second close does nothing
  Session.Connection->Close();
}

TEST_F(SessionTest, HeadCutOffByTheEndOfTheStreamIsAccepted) {
  Request("GET / HTTP/1.1\r\nHost: a\r\nAcc");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData.back(), u"Acc");
}

TEST_F(SessionTest, AtMostOneHundredHeaderLinesAreStoredAndTheRestStayInTheStream) {
  std::string request = "POST / HTTP/1.1\r\nContent-Length: 8\r\n";
  for (int i = 1; i < 150; ++i) request += "X: " + std::to_string(i) + "\r\n";
  Request(request + "\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData.size(), 3u + MaxHeaderLines);
  EXPECT_EQ(Session.HeaderData.back(), u"X: 99");
  // The body read takes the next header line: "X: 100\r\n" is 8 bytes.
  EXPECT_EQ(Session.PostData, (std::vector<TText>{u"X: 100"}));
}

struct TBodyCase {
  const char* Name;
  std::string Request;
  int32_t Result;
  std::vector<TText> Fields;
};

class BodyTest : public SessionTest, public ::testing::WithParamInterface<TBodyCase> {};

TEST_P(BodyTest, ReadsTheFormBodyByContentLength) {
  Request(GetParam().Request);
  EXPECT_EQ(Session.ReadIncData(), GetParam().Result);
  if (GetParam().Result == 1) {
    EXPECT_EQ(Session.PostData, GetParam().Fields);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTest,
    ::testing::Values(
        TBodyCase{"TextPlain", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\nform_name=play\r\n", 1,
                  {u"form_name=play"}},
        TBodyCase{"TwoLines",
                  "POST / HTTP/1.1\r\nContent-Length: 32\r\n\r\nform_name=changesong\r\nsong_id=2"
                  "\r\n",
                  1,
                  {u"form_name=changesong", u"song_id=2"}},
        TBodyCase{"UrlEncoded", "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2", 1,
                  {u"a=1", u"b=2"}},
        TBodyCase{"NothingDecoded", "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\na=%41+b", 1,
                  {u"a=%41+b"}},
        TBodyCase{"EmptyFieldsDropped", "post / HTTP/1.1\r\ncontent-length: 9\r\n\r\n&&a=1\r\n\r\n", 1,
                  {u"a=1"}},
        TBodyCase{"MethodInAnyCase", "Post / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", 1, {u"x=1"}},
        TBodyCase{"OnlyContentLengthBytes", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=12345", 1,
                  {u"x=1"}},
        TBodyCase{"NoSpaceAfterColonIsNotFound",
                  "POST / HTTP/1.1\r\nContent-Length:16\r\n\r\nform_name=play\r\n", 1, {}},
        TBodyCase{"NoContentLength", "POST / HTTP/1.1\r\n\r\nform_name=play", 1, {}},
        TBodyCase{"NegativeLength", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nx=1", 1, {}},
        TBodyCase{"NotANumber", "POST / HTTP/1.1\r\nContent-Length: many\r\n\r\nx=1", 1, {}},
        TBodyCase{"ShortBodyIsNoRequest",
                  "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nform_name=play\r\n", 0, {}},
        TBodyCase{"GetLeavesItsBodyUnread", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", 1,
                  {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SessionLookups, MatchNamesWithoutCaseAndTakeTheFirst) {
  TSession session;
  session.HeaderData = {u"Method: GET", u"URL: /", u"Version: HTTP/1.1", u"Method: PUT",
                        u"X-Empty: ", u"NoSpace:value", u"Odd"};
  session.PostData = {u"form_name=PLAY", u"a=b=c", u"bare", u"empty=", u"form_name=pause"};
  EXPECT_EQ(session.GetHeader(u"METHOD"), u"GET");  // the request line's comes first
  EXPECT_EQ(session.GetHeader(u"x-empty"), u"");
  EXPECT_EQ(session.GetHeader(u"nospace"), u"");
  EXPECT_EQ(session.GetHeader(u"odd"), u"");
  EXPECT_EQ(session.GetPost(u"FORM_NAME"), u"PLAY");
  EXPECT_EQ(session.GetPost(u"a"), u"b=c");
  EXPECT_EQ(session.GetPost(u"bare"), u"");
  EXPECT_EQ(session.GetPost(u"empty"), u"");
  EXPECT_EQ(session.GetPost(u"song_id"), u"");
}

TEST_F(SessionTest, SendLineTurnsApostrophesIntoQuotesAndEndsWithCrLf) {
  Request("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  Session.SendLine(u"<input type='submit' value='Play' />");
  Session.SendLine(u"");
  Session.SendLine(u"\u65E5\u00E9");
  EXPECT_EQ(Answer(), "<input type=\"submit\" value=\"Play\" />\r\n\r\n\xE5\xE9\r\n");
}

// A file under /tmp of size bytes in a pattern, removed when it goes.
class TTempFile {
 public:
  explicit TTempFile(int size) : Descriptor(::mkstemp(Name)) {
    for (int i = 0; i < size; ++i) Content += static_cast<char>(i * 7);
    EXPECT_EQ(::write(Descriptor, Content.data(), Content.size()),
              static_cast<ssize_t>(Content.size()));
  }
  ~TTempFile() {
    ::close(Descriptor);
    ::unlink(Name);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  TText Path() const { return FromUtf8(Name); }
  void Shrink(int size) { EXPECT_EQ(::ftruncate(Descriptor, size), 0); }
  const std::string& Bytes() const { return Content; }

 private:
  char Name[32] = "/tmp/tolvane-sendfile-XXXXXX";
  int Descriptor;
  std::string Content;
};

TEST_F(SessionTest, SendFileCopiesTheWholeFile) {
  TTempFile file(3 * FileChunkSize + 17);
  Session.SendLine(u"head");
  Session.SendFile(file.Path());
  Session.SendFile(u"/no/such/file");
  EXPECT_EQ(Answer(), "head\r\n" + file.Bytes());
}

// A folder, or a file that shrinks while it goes out, ends the copy early:
// what was read goes out, and the session goes on.
TEST_F(SessionTest, SendFileOfAFolderSendsNothingAndGoesOn) {
  Session.SendLine(u"head");
  Session.SendFile(u"/tmp");
  Session.SendLine(u"tail");
  EXPECT_EQ(Answer(), "head\r\ntail\r\n");
}

TEST_F(SessionTest, SendFileOfAFileThatShrinksSendsWhatItRead) {
  // Far more than the socket takes before the client reads.
  TTempFile file(256 * FileChunkSize);
  std::thread sender([&] {
    Session.SendFile(file.Path());
    Session.SendLine(u"tail");
    Session.Connection->Close();
  });
  // Once bytes arrive the copy has begun; the file then shrinks under it.
  std::string answer;
  char buffer[4096];
  ssize_t n = ::recv(Client, buffer, sizeof buffer, 0);
  EXPECT_GT(n, 0);
  file.Shrink(FileChunkSize);
  for (; n > 0; n = ::recv(Client, buffer, sizeof buffer, 0)) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  sender.join();
  ASSERT_TRUE(answer.ends_with("tail\r\n"));
  answer.resize(answer.size() - 6);
  EXPECT_LT(answer.size(), file.Bytes().size());
  EXPECT_EQ(answer, file.Bytes().substr(0, answer.size()));
}

TEST_F(SessionTest, ALargeAnswerArrivesWholeWhileTheClientReadsSlowly) {
  Request("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  std::string expected;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) Session.SendLine(u"<input type='hidden' value='" + IntToStr(i) + u"' />");
    Session.Connection->Close();
  });
  for (int i = 0; i < 20000; ++i) expected += "<input type=\"hidden\" value=\"" + std::to_string(i) + "\" />\r\n";
  std::string answer;
  char buffer[1000];
  for (ssize_t n; (n = ::recv(Client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  writer.join();
  EXPECT_EQ(answer, expected);
}

}  // namespace
