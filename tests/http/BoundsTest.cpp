// The bounds that keep a bad client from stalling or exhausting the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "http/Limits.h"
#include "http/Session.h"
#include "http/WebServer.h"

namespace {

using namespace std::chrono_literals;

// A session whose request must arrive within deadline; the test is the client.
class BoundedSession : public ::testing::Test {
 protected:
  void Open(std::chrono::milliseconds deadline = 5s) {
    TConnectedSocket serverEnd;
    Client.emplace(TTestClient::Paired(serverEnd));
    Session.Connection = std::make_unique<TConnection>(std::move(serverEnd),
                                                       TSocketStream::TClock::now() + deadline);
  }
  void TearDown() override {
    if (Session.Connection) Session.Connection->Close();
  }
  void Send(const std::string& bytes) { Client->Send(bytes); }

  TSession Session;
  std::optional<TTestClient> Client;
};

TEST_F(BoundedSession, ARequestThatIsNotCompleteByTheDeadlineIsNoRequest) {
  Open(300ms);
  Send("GET / HTTP/1.1\r\nHost: a\r\n");  // the empty line never comes
  EXPECT_EQ(Session.ReadIncData(), 0);
}

TEST_F(BoundedSession, DribbledBytesDoNotExtendTheDeadline) {
  // The dribbler never ends the head and goes on for far longer than the
  // deadline: the read must give up while bytes still arrive, not once they stop.
  Open(300ms);
  std::atomic<bool> readEnded{false};
  std::atomic<bool> stillDribbling{false};
  std::thread dribbler([&] {
    for (int i = 0; i < 200 && !readEnded; ++i) {
      Send("X");
      std::this_thread::sleep_for(50ms);
    }
    stillDribbling = readEnded.load();
  });
  EXPECT_EQ(Session.ReadIncData(), 0);
  readEnded = true;
  dribbler.join();
  EXPECT_TRUE(stillDribbling) << "the read waited until the dribbling stopped";
}

TEST_F(BoundedSession, ABodyThatIsNotCompleteByTheDeadlineIsNoRequest) {
  Open(300ms);
  Send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nform_name=");
  EXPECT_EQ(Session.ReadIncData(), 0);
}

TEST_F(BoundedSession, ACompleteRequestWithinTheDeadlineIsRead) {
  Open(5s);
  // No close: the length ends it.
  Send("POST / HTTP/1.1\r\nContent-Length: 14\r\n\r\nform_name=play");
  EXPECT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.GetPost(u"form_name"), u"play");
}

struct TLineCase {
  const char* Name;
  std::string Request;
  int32_t Result;
};

class LineCapTest : public BoundedSession, public ::testing::WithParamInterface<TLineCase> {};

TEST_P(LineCapTest, LinesAndHeadsUpToTheirCapsAreReadAndLongerOnesAreUnreadable) {
  Open();
  std::thread client([this] {
    Send(GetParam().Request);
    Client->ShutdownSend();
  });
  EXPECT_EQ(Session.ReadIncData(), GetParam().Result);
  Session.Connection->Close();  // a client still sending sees the close
  client.join();
}

const std::string Pad = std::string(MaxLineLength - std::string("GET / HTTP/1.1").size(), 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, LineCapTest,
    ::testing::Values(
        TLineCase{"RequestLineAtTheCap", "GET /" + Pad + " HTTP/1.1\r\n\r\n", 1},
        TLineCase{"RequestLineOneOver", "GET /" + Pad + "x HTTP/1.1\r\n\r\n", 0},
        TLineCase{"CrsDoNotCount", "GET /" + Pad + " HTTP/1.1\r\r\r\n\r\n", 1},
        TLineCase{"HeaderLineOver",
                  "GET / HTTP/1.1\r\nX: " + std::string(MaxLineLength, 'y') + "\r\n\r\n", 0},
        TLineCase{"EndlessLine", "GET /" + std::string(1 << 20, 'z'), 0},
        TLineCase{"HeadAtTheCap", HeadOfLength(MaxHeadLength), 1},
        TLineCase{"HeadOneOver", HeadOfLength(MaxHeadLength + 1), 0},
        TLineCase{"CrsDoNotCountInTheHead",
                  HeadOfLength(MaxHeadLength).insert(MaxLineLength, "\r\r\r"), 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// The heads of the cases above: as long as asked, in lines within the cap,
// also where a full line would leave too little for the next one.
TEST(HeadOfLength, HoldsTheCharactersAskedForInLinesWithinTheCap) {
  const size_t requestLine = std::string("GET / HTTP/1.1").size();
  for (size_t length : {requestLine, requestLine + 3, requestLine + MaxLineLength,
                        requestLine + MaxLineLength + 1, requestLine + MaxLineLength + 2,
                        requestLine + MaxLineLength + 3, MaxHeadLength, MaxHeadLength + 1}) {
    SCOPED_TRACE(length);
    std::string head = HeadOfLength(length);
    ASSERT_TRUE(head.ends_with("\r\n\r\n"));
    size_t kept = 0;
    for (size_t at = 0, end; (end = head.find("\r\n", at)) != at; at = end + 2) {
      EXPECT_LE(end - at, MaxLineLength);
      kept += end - at;
    }
    EXPECT_EQ(kept, length);
  }
  EXPECT_THROW(HeadOfLength(requestLine + 1), std::invalid_argument);
  EXPECT_THROW(HeadOfLength(requestLine - 1), std::invalid_argument);
}

struct TLengthCase {
  const char* Length;
  int32_t Result;
  size_t Fields;
};

class BodyCapTest : public BoundedSession, public ::testing::WithParamInterface<TLengthCase> {};

TEST_P(BodyCapTest, BodiesPastTheCapOrOutOfRangeAreUnreadable) {
  Open();
  std::thread client([this] {
    Send(std::string("POST / HTTP/1.1\r\nContent-Length: ") + GetParam().Length + "\r\n\r\n" +
         std::string(MaxBodyLength, 'a') + "=1");
    Client->ShutdownSend();
  });
  EXPECT_EQ(Session.ReadIncData(), GetParam().Result);
  EXPECT_EQ(Session.PostData.size(), GetParam().Fields);
  Session.Connection->Close();
  client.join();
}

INSTANTIATE_TEST_SUITE_P(Lengths, BodyCapTest,
                         ::testing::Values(TLengthCase{"16384", 1, 1},  // exactly the cap
                                           TLengthCase{"16385", 0, 0},
                                           TLengthCase{"99999999999", 0, 0},
                                           TLengthCase{"2147483648", 0, 0},
                                           TLengthCase{"-2147483648", 0, 0},
                                           TLengthCase{"-2147483647", 1, 0},
                                           TLengthCase{"-5", 1, 0}, TLengthCase{"0", 1, 0}));

TEST(ConnectionCap, AtTheCapConnectionsWaitInTheQueueUntilAThreadEnds) {
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  // A server of one thread, which the first client holds until it is let go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = TWebServer::Create(
      0,
      [released](TSession& session) {
        if (session.GetHeader(u"url") == u"/held") released.wait_for(HangLimit);
        session.SendLine(u"served");
        return 0;
      },
      TServerBounds{.ConnectionThreads = 1});
  TTestClient held(server->Port());
  held.Send("GET /held HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(PumpUntil(*server, [&] { return server->ThreadCount() == 1; }));
  TTestClient client(server->Port());  // queued once the connect returns
  client.Send("GET / HTTP/1.1\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  server->WaitForConnection(200);  // the waiting connection does not wake it
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  server->Update();
  EXPECT_EQ(capture.CountStartingWith("Thread created!"), 1u) << "accepted past the cap";

  // The thread ends. The new one may answer, end and be reaped within the pass
  // that starts it: the log, not the count, shows that it was started.
  release.set_value();
  EXPECT_EQ(held.ReadAll(), AnswerHead("HTTP/1.1") + "served\r\n");
  EXPECT_TRUE(PumpUntil(*server, [&] { return capture.CountStartingWith("Thread created!") == 2; }))
      << "the queued connection was not accepted once the thread ended";
  EXPECT_EQ(client.ReadAll(), AnswerHead("HTTP/1.1") + "served\r\n");
}

TEST(ConnectionCap, AnEndingThreadWakesTheMainLoop) {
  // The handler holds its thread until the test lets it go, so that the thread
  // ends while the main loop waits, not within the pass that started it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = TWebServer::Create(0, [released](TSession&) {
    released.wait_for(std::chrono::seconds(10));
    return 0;
  });
  TTestClient client(server->Port());
  client.Send("GET / HTTP/1.1\r\n\r\n");
  server->WaitForConnection(5000);
  server->Update();
  release.set_value();
  ASSERT_EQ(server->ThreadCount(), 1);
  EXPECT_EQ(client.ReadAll(), "");
  for (int pass = 0; pass < 100 && server->ThreadCount() > 0; ++pass) {
    server->WaitForConnection(60'000);  // returns once the thread has ended, not after a minute
    server->Update();
  }
  EXPECT_EQ(server->ThreadCount(), 0);
}

// A page as large as one with 2,000 songs.
const std::string LargePage(2000 * 260, 'p');

// Reads what a client with a tiny window takes, a few bytes at a time with a
// pause between, until the connection ends or give-up passes; how it ended
// (TimedOut: it had not ended), and how much came. A reset shows at once,
// where reading up to it would take the slow client ages.
std::pair<TTestClient::TEnd, size_t> Trickle(
    TTestClient& client, size_t bytes, std::chrono::milliseconds pause, std::chrono::seconds giveUp,
    const std::function<void()>& meanwhile = [] {}) {
  size_t received = 0;
  for (auto end = std::chrono::steady_clock::now() + giveUp;
       std::chrono::steady_clock::now() < end;) {
    if (client.IsReset()) return {TTestClient::TEnd::Reset, received};
    std::string piece = client.Read(bytes);
    if (piece.empty()) return {client.End(), received};
    received += piece.size();
    meanwhile();
    std::this_thread::sleep_for(pause);  // the client's pace, not a wait for an event
  }
  return {TTestClient::TEnd::TimedOut, received};
}

// A session on the server's end of a loopback connection whose client has a
// receive window of 1 KiB, so that much of a large page is still on its way
// when the server closes.
class AnswerDeadline : public ::testing::Test {
 protected:
  // Connects, with an answer that must be out within answerTime of its start.
  void Connect(std::chrono::milliseconds answerTime) {
    TConnectedSocket serverEnd;
    Client.emplace(TTestClient::Paired(serverEnd, 1024));
    ASSERT_TRUE(serverEnd.IsOpen());
    Session.Connection = std::make_unique<TConnection>(
        std::move(serverEnd), TSocketStream::TClock::time_point::max(), answerTime);
  }

  // Torn down from the client up: its close ends a send still going, before
  // the wait for the sending thread, which uses the session.
  TSession Session;
  std::future<void> Sending;
  std::optional<TTestClient> Client;
};

TEST_F(AnswerDeadline, AnAnswerNotOutInTimeIsCutAndTheConnectionReset) {
  ASSERT_NO_FATAL_FAILURE(Connect(300ms));
  Sending = std::async(std::launch::async, [this] {
    Session.SendBytes({LargePage});
    Session.SendLine(u"nothing more goes out");
    Session.Connection->Close();
  });
  // Room for the next send comes every few milliseconds, so that no send waits
  // long; the whole page would take over a minute.
  auto [end, received] = Trickle(*Client, 64, 10ms, 20s);
  EXPECT_EQ(end, TTestClient::TEnd::Reset);
  EXPECT_LT(received, LargePage.size());
  // The send gave up, or the kernel took the page whole and the close cut it.
  EXPECT_EQ(Sending.wait_for(20s), std::future_status::ready);
}

TEST_F(AnswerDeadline, AClientThatHasTakenTheAnswerIsNotWaitedForUntilTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(Connect(1h));
  std::promise<void> handedOver;
  Sending = std::async(std::launch::async, [this, &handedOver] {
    Session.SendBytes({LargePage});
    handedOver.set_value();
    Session.Connection->Close();
  });
  ASSERT_EQ(handedOver.get_future().wait_for(HangLimit), std::future_status::ready);
  std::string answer;
  while (answer.size() < LargePage.size()) {
    std::string piece = Client->Read(64 * 1024);
    if (piece.empty()) break;
    answer += piece;
  }
  EXPECT_EQ(answer, LargePage);
  // The client keeps its side open, as one that reads to the stated length may.
  EXPECT_EQ(Sending.wait_for(HangLimit), std::future_status::ready);
}

// Where the one byte that a client sends past its request lies as the close
// begins: read already with the request, or still in the kernel.
enum class TExtraByte { ReadWithTheRequest, StillInTheKernel };

class ExtraByte : public AnswerDeadline, public ::testing::WithParamInterface<TExtraByte> {};

TEST_P(ExtraByte, AClientThatSendsOneByteMoreThanItsRequestIsStillCutAtTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(Connect(300ms));
  bool later = GetParam() == TExtraByte::StillInTheKernel;
  Client->Send(later ? "GET / HTTP/1.1\r\n\r\n" : "GET / HTTP/1.1\r\n\r\nX");
  ASSERT_EQ(Session.ReadIncData(), 1);
  if (later) {
    Client->Send("X");
    ASSERT_TRUE(Client->WaitUntilTaken());
  }
  Sending = std::async(std::launch::async, [this] {
    Session.SendBytes({LargePage});
    Session.Connection->Close();
  });
  auto [end, received] = Trickle(*Client, 64, 10ms, 20s);
  EXPECT_EQ(end, TTestClient::TEnd::Reset);
  EXPECT_LT(received, LargePage.size());
  EXPECT_EQ(Sending.wait_for(20s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Where, ExtraByte,
                         ::testing::Values(TExtraByte::ReadWithTheRequest,
                                           TExtraByte::StillInTheKernel),
                         [](const auto& info) {
                           return info.param == TExtraByte::ReadWithTheRequest
                                      ? "ReadWithTheRequest"
                                      : "StillInTheKernel";
                         });

TEST_F(AnswerDeadline, UnreadInputPastSixtyFourKiBIsDroppedWithoutResettingAnAnswerNotYetTaken) {
  ASSERT_NO_FATAL_FAILURE(Connect(1h));
  // A GET's body is left unread, and the answer fits the server's send queue
  // but not the client's window: the close begins with most of it unsent.
  const std::string answer(4096, 'a');
  Sending = std::async(std::launch::async, [this, &answer] {
    if (Session.ReadIncData() == 1) Session.SendBytes({answer});
    Session.Connection->Close();
  });
  constexpr size_t BodyLength = 256 * 1024;
  Client->Send("GET / HTTP/1.1\r\nContent-Length: " + std::to_string(BodyLength) + "\r\n\r\n" +
               std::string(BodyLength, 'x'));
  // Only once the server has taken the whole body does the client read.
  EXPECT_TRUE(Client->WaitUntilTaken());
  EXPECT_EQ(Client->ReadAll(), AnswerHead("HTTP/1.1", answer.size()) + answer);
  EXPECT_EQ(Client->End(), TTestClient::TEnd::Closed);
  EXPECT_EQ(Sending.wait_for(HangLimit), std::future_status::ready);
}

// With the real deadline: it takes AnswerTimeMs, and so is left out of the fast loop.
TEST(SlowReader, AClientTakingAByteEveryTwoSecondsIsCutWhileOthersAreServed) {
  auto server = TWebServer::Create(0, [](TSession& session) {
    session.SendBytes({LargePage});
    return 0;
  });
  TServerLoop loop(*server);
  TTestClient slow(server->Port(), 1024);
  slow.Send("GET / HTTP/1.1\r\n\r\n");
  bool othersServed = false;
  auto serveAnother = [&] {
    if (!std::exchange(othersServed, true)) {
      EXPECT_TRUE(Exchange(server->Port(), "GET / HTTP/1.1\r\n\r\n").ends_with(LargePage));
    }
  };
  auto [end, received] =
      Trickle(slow, 1, 2s, std::chrono::seconds(10 * AnswerTimeMs / 1000), serveAnother);
  EXPECT_EQ(end, TTestClient::TEnd::Reset) << "after " << received << " bytes";
  EXPECT_TRUE(othersServed);
}

}  // namespace
