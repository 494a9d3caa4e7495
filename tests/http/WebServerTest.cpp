#include "http/WebServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Answers every request with its method and URL, after an optional pause.
int32_t Echo(TSession& session) {
  session.SendLine(session.GetHeader(u"method") + u" " + session.GetHeader(u"url"));
  return 0;
}

// A server on an ephemeral port whose main loop runs on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(TRequestHandler handler) : Server(TWebServer::Create(0, std::move(handler))) {
    Loop = std::thread([this] {
      while (!Stopping) {
        Server->WaitForConnection(10);
        Server->Update();
      }
    });
  }
  ~RunningServer() {
    Stopping = true;
    Loop.join();
  }
  int Port() const { return Server->Port(); }

  std::unique_ptr<TWebServer> Server;

 private:
  std::atomic<bool> Stopping{false};
  std::thread Loop;
};

TEST(WebServer, LogsTheSetUpOfTheListeningSocket) {
  TLogCapture capture;
  auto server = TWebServer::Create(0, Echo);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"Socket.Create()", "Socket.Bind( 0 )",
                                                       "Socket.Listen()"}));
  EXPECT_NE(server->Port(), 0);
}

TEST(WebServer, ATakenPortIsLoggedAndUpdateKeepsReturning) {
  auto first = TWebServer::Create(0, Echo);
  TLogCapture capture;
  auto second = TWebServer::Create(first->Port(), Echo);
  std::string port = std::to_string(first->Port());
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "Socket.Create()", "<<ERROR>> Socket.Bind( " + port + " ) Failed!"}));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    second->WaitForConnection(20);  // sleeps instead of spinning
    EXPECT_EQ(second->Update(), 0);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(second->ThreadCount, 0);
}

TEST(WebServer, ARestartedServerGetsItsPortBackAtOnce) {
  int port;
  {
    RunningServer first(Echo);
    port = first.Port();
    // The server closes first, which leaves the connection in TIME_WAIT on its side.
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n"), "GET /\r\n");
  }
  TLogCapture capture;
  auto second = TWebServer::Create(port, Echo);
  EXPECT_TRUE(capture.Contains("Socket.Listen()"));
  EXPECT_EQ(second->Port(), port);
}

TEST(WebServer, ServesEachConnectionOnItsOwnThreadAndReapsIt) {
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  auto server = TWebServer::Create(0, Echo);
  TTestClient client(server->Port());
  client.Send("GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  while (server->ThreadCount == 0) {
    server->WaitForConnection(10);
    server->Update();
  }
  EXPECT_EQ(client.ReadAll(), "GET /a?b=1\r\n");
  while (server->ThreadCount > 0) {
    std::this_thread::sleep_for(1ms);
    server->Update();
  }
  EXPECT_TRUE(capture.Contains("Thread created! (Up to 1 threads)"));
  EXPECT_TRUE(capture.Contains("Thread removed! (down to 0 threads)"));
  EXPECT_TRUE(server->ThreadList.empty());
}

TEST(WebServer, UpdateAcceptsAtMostOneConnectionPerCall) {
  auto server = TWebServer::Create(0, Echo);
  TTestClient first(server->Port()), second(server->Port());
  first.Send("GET /1 HTTP/1.1\r\n\r\n");
  second.Send("GET /2 HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // both wait in the kernel's queue
  server->Update();
  EXPECT_EQ(server->ThreadCount + static_cast<int>(server->ThreadList.size()) > 0, true);
  EXPECT_LE(server->ThreadCount, 1);
  server->Update();
  EXPECT_EQ(first.ReadAll(), "GET /1\r\n");
  EXPECT_EQ(second.ReadAll(), "GET /2\r\n");
}

TEST(WebServer, ASilentClientDoesNotHoldUpOthers) {
  RunningServer running(Echo);
  TTestClient silent(running.Port());
  ASSERT_TRUE(silent.IsConnected());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Exchange(running.Port(), "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"),
              "GET /" + std::to_string(i) + "\r\n");
  }
}

TEST(WebServer, ConcurrentClientsAreAllServed) {
  RunningServer running(Echo);
  constexpr int Clients = 16, Requests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < Requests; ++r) {
        std::string url = "/" + std::to_string(c) + "-" + std::to_string(r);
        if (Exchange(running.Port(), "GET " + url + " HTTP/1.1\r\n\r\n") == "GET " + url + "\r\n") ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good, Clients * Requests);
}

TEST(WebServer, NoHandlerCallAndNoByteForAClientThatSendsNothing) {
  std::atomic<int> calls{0};
  RunningServer running([&](TSession& session) { return ++calls, Echo(session); });
  TTestClient client(running.Port());
  client.ShutdownSend();
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_EQ(calls, 0);
}

TEST(WebServer, TheAnswerSurvivesAnUnreadRequestBody) {
  // A GET body is left unread; closing over it must not reset the connection
  // before the client has read the answer.
  RunningServer running(Echo);
  TTestClient client(running.Port());
  client.Send("GET /big HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x'));
  EXPECT_EQ(client.ReadAll(), "GET /big\r\n");
}

}  // namespace
