// Connections handed on at their close: the thread returns at once, and the
// lingerer ends each one as the client and the deadline decide.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "TestSupport.h"
#include "platform/Lingerer.h"
#include "platform/Socket.h"

namespace {

using namespace std::chrono_literals;
using TClock = TConnectedSocket::TClock;

// An answer that fits the server's send queue whole but not the client's
// receive window of 1 KiB: most of it is still unsent when the close begins.
const std::string Answer(4096, 'a');

class LingererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.IsOpen());
    std::string_view answer = Answer;
    ASSERT_EQ(Server.Send({&answer, 1}, 1000), Answer.size());
  }

  // Closes the server's end with lingerer, on a thread of its own: a close
  // that waited for the client would hang the test otherwise.
  TCloseEnd Close(TLingerer& lingerer, TClock::time_point deadline) {
    auto closed =
        std::async(std::launch::async, [&] { return Server.Close(deadline, false, &lingerer); });
    if (closed.wait_for(HangLimit) != std::future_status::ready) {
      Client.Abort();  // so that the close ends
      ADD_FAILURE() << "the close waited for the client";
    }
    return closed.get();
  }

  TConnectedSocket Server;
  TTestClient Client{TTestClient::Paired(Server, 1024)};
};

TEST_F(LingererTest, TheCloseReturnsAtOnceAndTheClientStillGetsTheWholeAnswer) {
  // The lingerer would look only after an hour: the end the client reads is
  // the one the hand-over sends.
  TLingerer lingerer(1h, 4);
  EXPECT_EQ(Close(lingerer, TClock::now() + 1h), TCloseEnd::HandedOn);
  EXPECT_FALSE(Server.IsOpen());
  EXPECT_EQ(Client.ReadAll(), Answer);
  EXPECT_EQ(Client.End(), TTestClient::TEnd::Closed);
}

TEST_F(LingererTest, AnAnswerNotTakenByItsDeadlineIsReset) {
  TLingerer lingerer(10ms, 4);
  // Far enough away for the close's first step to hand the connection on: on
  // Windows that step reads the system's table of connections, which Wine
  // serves in another process, one read at a time for every test that runs.
  TClock::time_point deadline = TClock::now() + 1s;
  ASSERT_EQ(Close(lingerer, deadline), TCloseEnd::HandedOn);
  ASSERT_TRUE(WaitUntil([this] { return Client.IsReset(); }))
      << "the lingerer never reset the connection";
  EXPECT_GE(TClock::now(), deadline) << "reset before its deadline";
  EXPECT_NE(Client.ReadAll(), Answer);
  EXPECT_EQ(Client.End(), TTestClient::TEnd::Reset);
}

TEST_F(LingererTest, AFullLingererLeavesTheWaitToTheClose) {
  TLingerer lingerer(10ms, 0);
  auto closed = std::async(std::launch::async,
                           [&] { return Server.Close(TClock::now() + 1h, false, &lingerer); });
  EXPECT_EQ(Client.ReadAll(), Answer);
  ASSERT_EQ(closed.wait_for(HangLimit), std::future_status::ready);
  EXPECT_EQ(closed.get(), TCloseEnd::Taken);
  EXPECT_EQ(Client.End(), TTestClient::TEnd::Closed);
}

}  // namespace
