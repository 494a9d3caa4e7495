// The close of a connection: how long it lingers, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "TestSupport.h"
#include "platform/Socket.h"

namespace {

using namespace std::chrono_literals;

// An answer that fits the server's send queue whole, so that the send returns
// at once, but not the client's receive window of 1 KiB: most of it is still
// unsent when the close begins.
const std::string Answer(4096, 'a');

// The CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct TCloseCase {
  const char* Name;
  // What the client does once the server has begun to close; what it read.
  std::function<std::string(TTestClient&)> Client;
  std::chrono::milliseconds DeadlineIn;
  bool GivenUp;
  TCloseEnd End;
  TTestClient::TEnd ClientEnd;  // how the client's read to the end ends
  bool WholeAnswer;
};

// Names the case in test output, where gtest would print its bytes.
void PrintTo(const TCloseCase& test, std::ostream* out) {
  *out << test.Name;
}

class LingeringClose : public ::testing::TestWithParam<TCloseCase> {};

TEST_P(LingeringClose, EndsAsTheClientAndTheDeadlineDecide) {
  const TCloseCase& test = GetParam();
  TConnectedSocket server;
  TTestClient client = TTestClient::Paired(server, 1024);
  ASSERT_TRUE(server.IsOpen());
  std::string_view answer = Answer;
  ASSERT_EQ(server.Send({&answer, 1}, 1000), Answer.size());
  auto deadline = TConnectedSocket::TClock::now() + test.DeadlineIn;
  std::chrono::nanoseconds closeCpu{};
  auto closed = std::async(std::launch::async, [&] {
    TCloseEnd end = server.Close(deadline, test.GivenUp);
    closeCpu = ThreadCpuTime();
    return end;
  });
  std::string received = test.Client(client);
  if (closed.wait_for(HangLimit) != std::future_status::ready) {
    client.Abort();  // so that the close ends, and the test with it
    FAIL() << "the close hung";
  }
  EXPECT_EQ(closed.get(), test.End);
  // A close that waits sleeps: even on a loaded machine, one that looked
  // again and again would take far more of a core in its 300 ms.
  EXPECT_LT(closeCpu, 30ms) << "the close spun while it waited";
  EXPECT_FALSE(server.IsOpen());
  EXPECT_EQ(server.Close(), TCloseEnd::NotOpen) << "a second close";
  if (!client.IsConnected()) return;
  if (test.ClientEnd == TTestClient::TEnd::Reset) {
    // The reset may reach the client a moment after the close has returned
    // (under Wine its server sends it): a read before it would end at the end
    // of the sending side, which the close sent first.
    EXPECT_TRUE(WaitUntil([&] { return client.IsReset(); })) << "no reset reached the client";
  }
  received += client.ReadAll();
  EXPECT_EQ(client.End(), test.ClientEnd);
  EXPECT_EQ(received == Answer, test.WholeAnswer) << received.size() << " bytes";
}

// Reads until the answer is whole (or the connection ends), leaving the end
// to the test.
std::string ReadsAll(TTestClient& client) {
  std::string received;
  for (std::string piece; received.size() < Answer.size(); received += piece) {
    piece = client.Read(Answer.size() - received.size());
    if (piece.empty()) break;
  }
  return received;
}
std::string DoesNothing(TTestClient&) {
  return {};
}
// A simple request ends the client's side before it reads: its end is no
// sign that it has read the answer.
std::string EndsItsSideAndReadsAll(TTestClient& client) {
  client.ShutdownSend();
  return ReadsAll(client);
}
std::string EndsItsSideAndReadsNothing(TTestClient& client) {
  client.ShutdownSend();
  return {};
}
std::string GivesUp(TTestClient& client) {
  client.Abort();
  return {};
}
// The server finds the end of the client's side first, then the reset.
std::string EndsItsSideThenGivesUp(TTestClient& client) {
  client.ShutdownSend();
  EXPECT_TRUE(client.WaitUntilTaken());
  return GivesUp(client);
}
// Sends far more than the server reads, and reads the answer only once the
// server's kernel has taken all of it: the close must drop it all meanwhile.
std::string SendsMoreThanALingeringCloseOnceDrainedAndReadsAll(TTestClient& client) {
  client.Send(std::string(256 * 1024, 'x'));
  EXPECT_TRUE(client.WaitUntilTaken());
  return ReadsAll(client);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, LingeringClose,
    ::testing::Values(TCloseCase{"TakesTheAnswer", ReadsAll, 1h, false, TCloseEnd::Taken,
                                 TTestClient::TEnd::Closed, true},
                      TCloseCase{"EndsItsSideFirstAndTakesTheAnswer", EndsItsSideAndReadsAll, 1h,
                                 false, TCloseEnd::Taken, TTestClient::TEnd::Closed, true},
                      TCloseCase{"SendsOnAndTakesTheAnswer",
                                 SendsMoreThanALingeringCloseOnceDrainedAndReadsAll, 1h, false,
                                 TCloseEnd::Taken, TTestClient::TEnd::Closed, true},
                      TCloseCase{"TakesNothingByTheDeadline", DoesNothing, 300ms, false,
                                 TCloseEnd::DeadlinePassed, TTestClient::TEnd::Reset, false},
                      TCloseCase{"EndsItsSideAndTakesNothingByTheDeadline",
                                 EndsItsSideAndReadsNothing, 300ms, false,
                                 TCloseEnd::DeadlinePassed, TTestClient::TEnd::Reset, false},
                      TCloseCase{"ResetsTheConnection", GivesUp, 1h, false, TCloseEnd::ClientClosed,
                                 TTestClient::TEnd::Closed, false},
                      TCloseCase{"EndsItsSideThenResets", EndsItsSideThenGivesUp, 1h, false,
                                 TCloseEnd::ClientClosed, TTestClient::TEnd::Closed, false},
                      TCloseCase{"GetsAnAnswerGivenUp", DoesNothing, 1h, true, TCloseEnd::GivenUp,
                                 TTestClient::TEnd::Reset, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(LingeringClose, AnAnswerTakenAtOnceIsClosedWithoutWaiting) {
  TConnectedSocket server;
  TTestClient client = TTestClient::Paired(server);
  std::string_view answer = "answer";
  ASSERT_EQ(server.Send({&answer, 1}, 1000), answer.size());
  ASSERT_EQ(client.Read(answer.size()), answer);
  // The deadline has passed already: a close that waited for anything would reset.
  EXPECT_EQ(server.Close(TConnectedSocket::TClock::now()), TCloseEnd::Taken);
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_EQ(client.End(), TTestClient::TEnd::Closed);
}

}  // namespace
