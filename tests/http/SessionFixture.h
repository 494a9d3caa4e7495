// The fixture of the session tests: a session on the server's end of a
// loopback connection, whose client the test plays.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "TestSupport.h"
#include "http/Session.h"

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Session.Connection = TConnection::Create(std::move(ServerEnd)); }
  void TearDown() override { Session.Connection->Close(); }

  // Sends the request bytes, then closes the client's sending side.
  void Request(const std::string& bytes) {
    Client.Send(bytes);
    Client.ShutdownSend();
  }

  // What the client reads while the server closes: a close may wait for the
  // client to take the answer, as a real client does while it reads.
  std::string Answer() {
    auto answer = std::async(std::launch::async, [this] { return Client.ReadAll(); });
    Session.Connection->Close();
    return answer.get();
  }

  TConnectedSocket ServerEnd;
  TTestClient Client = TTestClient::Paired(ServerEnd);
  TSession Session;
};
