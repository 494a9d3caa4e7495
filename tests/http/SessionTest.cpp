/*
 * Drives a session over a loopback connection and checks both directions: how request bytes become
 * HeaderData and PostData, and which bytes the client gets back. The request is sent whole before
 * ReadIncData, whose result is 1 for a usable request and 0 for none. Writes come after that read,
 * since the version found in the request line decides on the head of the answer. The name lookups
 * are also tested on a session filled by hand, without a connection. Tables of cases cover the
 * bodies, the answer heads and gzip.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "SessionFixture.h"
#include "TestSupport.h"
#include "http/Limits.h"
#include "http/Session.h"

namespace {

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
  // The count of 34 is needed because the text holds a NUL, where a string built from the pointer
  // alone would end. The CR inside "a\rb" vanishes, giving "A: ab", and the NUL ends the line "B:
  // c" as a LF would.
  Request(std::string("GET /x HTTP/1.0\nA: a\rb\nB: c\0C: d\n\n", 34));
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData,
            (std::vector<TText>{u"Method: GET", u"URL: /x", u"Version: HTTP/1.0", u"A: ab", u"B: c",
                                u"C: d"}));
}

TEST_F(SessionTest, RequestLineIsCutAtEverySingleSpace) {
  // Two spaces leave an empty word between them: the words are GET, nothing, /x and HTTP/1.1, and
  // the third becomes the version.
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
  Client.ShutdownSend();
  EXPECT_EQ(Session.ReadIncData(), 0);
  // ReadIncData has closed the socket itself, before any call of Close, so the close in TearDown
  // comes on top of the two below.
  EXPECT_FALSE(Session.Connection->Socket.IsOpen());
  Session.Connection->Close();  // a second close does nothing
  Session.Connection->Close();
}

TEST_F(SessionTest, HeadCutOffByTheEndOfTheStreamIsAccepted) {
  // The stream ends inside the third line, without a line end or the empty line that closes a
  // head. The end of the stream stands in for both, and the unfinished "Acc" is stored.
  Request("GET / HTTP/1.1\r\nHost: a\r\nAcc");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData.back(), u"Acc");
}

TEST_F(SessionTest, AtMostOneHundredHeaderLinesAreStoredAndTheRestStayInTheStream) {
  std::string request = "POST / HTTP/1.1\r\nContent-Length: 8\r\n";
  // Content-Length takes the first of the 100 places, X: 1 to X: 99 the others. It has to come
  // early, since a length sent past the limit would not be stored and no body would be read.
  for (int i = 1; i < 150; ++i) request += "X: " + std::to_string(i) + "\r\n";
  Request(request + "\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.HeaderData.size(), 3u + MaxHeaderLines);
  EXPECT_EQ(Session.HeaderData.back(), u"X: 99");
  // The body read takes the next header line: "X: 100\r\n" is 8 bytes.
  EXPECT_EQ(Session.PostData, (std::vector<TText>{u"X: 100"}));
}

// Name becomes the end of the test's name, so it must be unique and hold only letters, digits or
// underscores. Fields counts only where Result is 1.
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

// A body is cut into fields at & and at line ends, and empty fields are dropped: "&&a=1\r\n\r\n"
// is 2 + 3 + 4 = 9 bytes and leaves one field. Of "x=12345" a length of 3 takes "x=1", while a
// length of 20 with 16 bytes sent makes ReadIncData return 0. A length that is missing, negative
// or no number gives a request without fields, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTest,
    ::testing::Values(
        TBodyCase{"TextPlain",
                  "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\nform_name=play\r\n",
                  1,
                  {u"form_name=play"}},
        TBodyCase{"TwoLines",
                  "POST / HTTP/1.1\r\nContent-Length: 32\r\n\r\nform_name=changesong\r\nsong_id=2"
                  "\r\n",
                  1,
                  {u"form_name=changesong", u"song_id=2"}},
        TBodyCase{"UrlEncoded",
                  "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2",
                  1,
                  {u"a=1", u"b=2"}},
        TBodyCase{"NothingDecoded",
                  "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\na=%41+b",
                  1,
                  {u"a=%41+b"}},
        TBodyCase{"EmptyFieldsDropped",
                  "post / HTTP/1.1\r\ncontent-length: 9\r\n\r\n&&a=1\r\n\r\n",
                  1,
                  {u"a=1"}},
        TBodyCase{
            "MethodInAnyCase", "Post / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", 1, {u"x=1"}},
        TBodyCase{"OnlyContentLengthBytes",
                  "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=12345",
                  1,
                  {u"x=1"}},
        TBodyCase{"NoSpaceAfterColonIsNotFound",
                  "POST / HTTP/1.1\r\nContent-Length:16\r\n\r\nform_name=play\r\n",
                  1,
                  {}},
        TBodyCase{"NoContentLength", "POST / HTTP/1.1\r\n\r\nform_name=play", 1, {}},
        TBodyCase{"NegativeLength", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nx=1", 1, {}},
        TBodyCase{"NotANumber", "POST / HTTP/1.1\r\nContent-Length: many\r\n\r\nx=1", 1, {}},
        TBodyCase{"ShortBodyIsNoRequest",
                  "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nform_name=play\r\n",
                  0,
                  {}},
        TBodyCase{
            "GetLeavesItsBodyUnread", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", 1, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A name ends at colon and space in HeaderData and at the first = in PostData, so NoSpace:value is
// not found and a=b=c yields b=c. A missing name and an empty value both give empty text, which a
// caller cannot tell apart. Values keep their case.
TEST(SessionLookups, MatchNamesWithoutCaseAndTakeTheFirst) {
  TSession session;
  session.HeaderData = {u"Method: GET", u"URL: /",    u"Version: HTTP/1.1",
                        u"Method: PUT", u"X-Empty: ", u"NoSpace:value",
                        u"Odd"};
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
  // Each of these characters goes out as its low byte, not as UTF-8: U+65E5 becomes E5 and U+00E9
  // becomes E9.
  Session.SendLine(u"\u65E5\u00E9");
  EXPECT_EQ(Answer(), AnswerHead("HTTP/1.1") +
                          "<input type=\"submit\" value=\"Play\" />\r\n\r\n\xE5\xE9\r\n");
}

// The first write opens the answer with the head that the request's version
// asks for; bytes sent whole state their length, and nothing follows them.
struct TAnswerCase {
  const char* Name;
  std::string Request;
  std::function<void(TSession&)> Write;
  std::string Expected;
};

// GoogleTest finds this through the namespace of TAnswerCase and shows the name for a case.
// Without it the case would be printed as raw bytes.
void PrintTo(const TAnswerCase& test, std::ostream* out) {
  *out << test.Name;
}

void TwoLines(TSession& session) {
  session.SendLine(u"a");
  session.SendLine(u"b");
}

// The empty piece adds nothing to the length: 2 + 0 + 3 = 5, the number that the expected heads
// state.
void Pieces(TSession& session) {
  session.SendBytes({"ab", "", "cde"});
}

class AnswerTest : public SessionTest, public ::testing::WithParamInterface<TAnswerCase> {};

TEST_P(AnswerTest, OpensWithTheHeadTheVersionAsksFor) {
  Request(GetParam().Request);
  ASSERT_EQ(Session.ReadIncData(), 1);
  GetParam().Write(Session);
  EXPECT_EQ(Answer(), GetParam().Expected);
}

// Of the versions tried, only the exact words HTTP/1.0 and HTTP/1.1 get a head; with the others
// the bytes go out bare. "GET  / HTTP/1.1" is bare too, because its words start with GET, nothing
// and /, which makes / the version.
INSTANTIATE_TEST_SUITE_P(
    Versions, AnswerTest,
    ::testing::Values(
        TAnswerCase{"LinesOfHttp11", "GET / HTTP/1.1\r\n\r\n", TwoLines,
                    AnswerHead("HTTP/1.1") + "a\r\nb\r\n"},
        TAnswerCase{"LinesOfHttp10", "GET / HTTP/1.0\r\n\r\n", TwoLines,
                    AnswerHead("HTTP/1.0") + "a\r\nb\r\n"},
        TAnswerCase{"PiecesStateTheirLength", "POST / HTTP/1.0\r\n\r\n", Pieces,
                    AnswerHead("HTTP/1.0", 5) + "abcde"},
        TAnswerCase{"PiecesAfterLinesKeepTheFirstHead", "GET / HTTP/1.1\r\n\r\n",
                    [](TSession& session) {
                      session.SendLine(u"a");
                      Pieces(session);
                    },
                    AnswerHead("HTTP/1.1") + "a\r\nabcde"},
        TAnswerCase{"NothingFollowsPieces", "GET / HTTP/1.1\r\n\r\n",
                    [](TSession& session) {
                      // The head has promised 5 bytes, so a further one would fall outside the
                      // answer. The three later writes are dropped, whichever method they use.
                      Pieces(session);
                      session.SendLine(u"late");
                      session.SendBytes({"later"});
                      session.SendFile(u"/etc/passwd");
                    },
                    AnswerHead("HTTP/1.1", 5) + "abcde"},
        TAnswerCase{"NoWriteNoHead", "GET / HTTP/1.1\r\n\r\n", [](TSession&) {}, ""},
        TAnswerCase{"AFileThatCannotBeOpenedOpensNothing", "GET / HTTP/1.1\r\n\r\n",
                    [](TSession& session) { session.SendFile(u"/no/such/file"); }, ""},
        TAnswerCase{"VersionIsTheThirdWord", "GET / HTTP/1.0 HTTP/1.1\r\n\r\n", Pieces,
                    AnswerHead("HTTP/1.0", 5) + "abcde"},
        TAnswerCase{"SimpleRequestIsBare", "GET /\r\n", Pieces, "abcde"},
        TAnswerCase{"AVersionHeaderIsNoVersion", "GET /\r\nVersion: HTTP/1.1\r\n\r\n", Pieces,
                    "abcde"},
        TAnswerCase{"TwoSpacesShiftTheVersion", "GET  / HTTP/1.1\r\n\r\n", TwoLines, "a\r\nb\r\n"},
        TAnswerCase{"Http09IsBare", "GET / HTTP/0.9\r\n\r\n", TwoLines, "a\r\nb\r\n"},
        TAnswerCase{"Http12IsBare", "GET / HTTP/1.2\r\n\r\n", Pieces, "abcde"},
        TAnswerCase{"Http2IsBare", "GET / HTTP/2\r\n\r\n", Pieces, "abcde"},
        TAnswerCase{"LowerCaseIsBare", "GET / http/1.1\r\n\r\n", Pieces, "abcde"},
        TAnswerCase{"LongerVersionIsBare", "GET / HTTP/1.10\r\n\r\n", Pieces, "abcde"},
        // Only bytes known whole can be coded: lines and files stay as they
        // are for every client.
        TAnswerCase{"LinesToAGzipClientStayPlain",
                    "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", TwoLines,
                    AnswerHead("HTTP/1.1") + "a\r\nb\r\n"},
        TAnswerCase{"ChosenIdentitySaysItVaries", "GET / HTTP/1.0\r\n\r\n",
                    [](TSession& session) {
                      session.SendBytes({"ab", "cde"}, TBodyCoding::Identity);
                    },
                    AnswerHead("HTTP/1.0", 5, TBodyCoding::Identity) + "abcde"},
        TAnswerCase{"GzipNamesItsCodingAndItsLength",
                    "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
                    [](TSession& session) {
                      // The coding only names what the bytes already are: these pieces are no gzip
                      // data, yet they arrive unchanged. A caller has to compress before the call.
                      session.SendBytes({"ab", "cde"}, TBodyCoding::Gzip);
                    },
                    AnswerHead("HTTP/1.1", 5, TBodyCoding::Gzip) + "abcde"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Only a request that has a head to say so, and whose Accept-Encoding takes
// gzip, may get gzip. Header lines keep the session's one shape: name, colon,
// one space, value.
TEST_F(SessionTest, AcceptsGzipOnlyWithAVersionAndAnAcceptingHeader) {
  struct TCase {
    std::string Request;
    bool Gzip;
  };
  // x-gzip counts as gzip, and q=0 refuses it. In the last three cases the header accepts gzip,
  // but the version earns no head, so the result is false.
  const std::vector<TCase> cases = {
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n", true},
      {"POST / HTTP/1.0\r\naccept-encoding: x-gzip\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nAccept-Encoding:gzip\r\n\r\n", false},
      {"GET /\r\nAccept-Encoding: gzip\r\n\r\n", false},
      {"GET / HTTP/2\r\nAccept-Encoding: gzip\r\n\r\n", false},
      {"GET / HTTP/0.9\r\nAccept-Encoding: gzip\r\n\r\n", false},
  };
  // Each case needs a connection of its own, since its client can send nothing more after the one
  // request.
  for (const TCase& test : cases) {
    TSession session;
    TConnectedSocket serverEnd;
    TTestClient client = TTestClient::Paired(serverEnd);
    session.Connection = TConnection::Create(std::move(serverEnd));
    client.Send(test.Request);
    client.ShutdownSend();
    ASSERT_EQ(session.ReadIncData(), 1) << test.Request;
    EXPECT_EQ(session.AcceptsGzip(), test.Gzip) << test.Request;
  }
}

TEST_F(SessionTest, ALargeAnswerArrivesWholeWhileTheClientReadsSlowly) {
  Request("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(Session.ReadIncData(), 1);
  // The writer needs its own thread: the lines come to 768,890 bytes, 34 each plus the digits of
  // i, and a send can block once the socket buffers are full.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i)
      Session.SendLine(u"<input type='hidden' value='" + IntToStr(i) + u"' />");
    Session.Connection->Close();
  });
  std::string expected = AnswerHead("HTTP/1.1");
  for (int i = 0; i < 20000; ++i)
    expected += "<input type=\"hidden\" value=\"" + std::to_string(i) + "\" />\r\n";
  std::string answer;
  // An empty piece ends the loop, which is why the writer closes the connection after its last
  // line. Joining before this loop could hang, with the writer blocked on a client that does not
  // read.
  for (std::string piece; !(piece = Client.Read(1000)).empty();) answer += piece;
  writer.join();
  EXPECT_EQ(answer, expected);
}

}  // namespace
