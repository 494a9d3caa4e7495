// The bounds that keep a bad client from stalling or exhausting the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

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
  Send("POST / HTTP/1.1\r\nContent-Length: 14\r\n\r\nform_name=play");  // no close: the length ends it
  EXPECT_EQ(Session.ReadIncData(), 1);
  EXPECT_EQ(Session.GetPost(u"form_name"), u"play");
}

struct TLineCase {
  const char* Name;
  std::string Request;
  int32_t Result;
};

class LineCapTest : public BoundedSession, public ::testing::WithParamInterface<TLineCase> {};

TEST_P(LineCapTest, LinesUpToTheCapAreReadAndLongerOnesMakeTheHeadUnreadable) {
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
        TLineCase{"HeaderLineOver", "GET / HTTP/1.1\r\nX: " + std::string(MaxLineLength, 'y') + "\r\n\r\n", 0},
        TLineCase{"EndlessLine", "GET /" + std::string(1 << 20, 'z'), 0}),
    [](const auto& info) { return std::string(info.param.Name); });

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
                                           TLengthCase{"-5", 1, 0},
                                           TLengthCase{"0", 1, 0}));

TEST(ConnectionCap, AtTheCapConnectionsWaitInTheQueueUntilAThreadEnds) {
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  auto server = TWebServer::Create(0, [](TSession& session) {
    session.SendLine(u"served");
    return 0;
  });
  server->ThreadCount = MaxConnectionThreads;  // as if every thread were taken
  TTestClient client(server->Port());  // queued once the connect returns
  client.Send("GET / HTTP/1.1\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  server->WaitForConnection(200);  // the waiting connection does not wake it
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  server->Update();
  EXPECT_EQ(capture.CountStartingWith("Thread created!"), 0u) << "accepted past the cap";

  // A thread ended. The new one may answer, end and be reaped within the pass
  // that starts it: the log, not the list, shows that it was started.
  server->ThreadCount = 0;
  server->WaitForConnection(5000);
  server->Update();
  EXPECT_TRUE(capture.Contains("Thread created! (Up to 1 threads)"));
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
  ASSERT_EQ(server->ThreadCount, 1);
  EXPECT_EQ(client.ReadAll(), "");
  for (int pass = 0; pass < 100 && server->ThreadCount > 0; ++pass) {
    server->WaitForConnection(60'000);  // returns once the thread has ended, not after a minute
    server->Update();
  }
  EXPECT_EQ(server->ThreadCount, 0);
}

}  // namespace
