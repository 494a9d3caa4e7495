#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "TestSupport.h"
#include "http/WebServer.h"

namespace {

using namespace std::chrono_literals;

// Answers every request with its method and URL.
int32_t Echo(TSession& session) {
  session.SendLine(session.GetHeader(u"method") + u" " + session.GetHeader(u"url"));
  return 0;
}

// The answer that a handler writing line gives a request of HTTP/1.1.
std::string Answered(const std::string& line) {
  return AnswerHead("HTTP/1.1") + line + "\r\n";
}

TEST(WebServer, LogsTheSetUpOfTheListeningSocket) {
  TLogCapture capture;
  auto server = TWebServer::Create(0, Echo);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"Socket.Create()", "Socket.Bind( 0 )", "Socket.Listen()"}));
  EXPECT_NE(server->Port(), 0);
}

TEST(WebServer, ATakenPortIsLoggedAndUpdateKeepsReturning) {
  auto first = TWebServer::Create(0, Echo);
  TLogCapture capture;
  auto second = TWebServer::Create(first->Port(), Echo);
  std::string port = std::to_string(first->Port());
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"Socket.Create()",
                                      "<<ERROR>> Socket.Bind( " + port + " ) Failed!"}));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    second->WaitForConnection(20);  // sleeps instead of spinning
    EXPECT_EQ(second->Update(), 0);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(second->ThreadCount(), 0);
}

TEST(WebServer, ARestartedServerGetsItsPortBackAtOnce) {
  int port;
  {
    auto first = TWebServer::Create(0, Echo);
    TServerLoop loop(*first);
    port = first->Port();
    // The server closes first, which leaves the connection in TIME_WAIT on its side.
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n"), Answered("GET /"));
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
  // The thread may answer and end before the pass that started it is over, and
  // be reaped in that pass: the log, not the count, shows that it was started.
  ASSERT_TRUE(
      PumpUntil(*server, [&] { return capture.Contains("Thread created! (Up to 1 threads)"); }));
  EXPECT_EQ(client.ReadAll(), Answered("GET /a?b=1"));
  client.ShutdownSend();  // the server's close need not wait for the client's end
  EXPECT_TRUE(PumpUntil(*server, [&] { return server->ThreadCount() == 0; }));
  EXPECT_TRUE(capture.Contains("Thread removed! (down to 0 threads)"));
}

TEST(WebServer, AConnectionThreadEndsBeforeItsClientHasReadTheAnswer) {
  // An answer far larger than the client's receive window is mostly unsent
  // when its close begins: the thread hands the connection on and ends, and
  // the client still gets the whole answer and its end when it reads.
  static const std::string Large(256 * 1024, 'l');
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  auto server = TWebServer::Create(0, [](TSession& session) { return session.SendBytes({Large}); });
  TTestClient client(server->Port(), 1024);
  client.Send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(
      PumpUntil(*server, [&] { return capture.Contains("Thread created! (Up to 1 threads)"); }));
  EXPECT_TRUE(PumpUntil(*server, [&] { return server->ThreadCount() == 0; }))
      << "the thread waited for the client";
  EXPECT_TRUE(client.ReadAll().ends_with(Large));
  EXPECT_EQ(client.End(), TTestClient::TEnd::Closed);
}

TEST(WebServer, UpdateAcceptsAtMostOneConnectionPerCall) {
  // Both connections wait in the kernel's queue once their connects return. A
  // thread may end and be reaped within its pass: the log counts the starts.
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  auto server = TWebServer::Create(0, Echo);
  TTestClient first(server->Port()), second(server->Port());
  first.Send("GET /1 HTTP/1.1\r\n\r\n");
  second.Send("GET /2 HTTP/1.1\r\n\r\n");
  server->Update();
  EXPECT_EQ(capture.CountStartingWith("Thread created!"), 1u);
  server->Update();
  EXPECT_EQ(capture.CountStartingWith("Thread created!"), 2u);
  EXPECT_EQ(first.ReadAll(), Answered("GET /1"));
  EXPECT_EQ(second.ReadAll(), Answered("GET /2"));
}

TEST(WebServer, ASilentClientDoesNotHoldUpOthers) {
  auto server = TWebServer::Create(0, Echo);
  TServerLoop loop(*server);
  TTestClient silent(server->Port());
  ASSERT_TRUE(silent.IsConnected());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Exchange(server->Port(), "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n"),
              Answered("GET /" + std::to_string(i)));
  }
}

TEST(WebServer, ConcurrentClientsAreAllServed) {
  auto server = TWebServer::Create(0, Echo);
  TServerLoop loop(*server);
  constexpr int Clients = 16, Requests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < Requests; ++r) {
        std::string url = "/" + std::to_string(c) + "-" + std::to_string(r);
        if (Exchange(server->Port(), "GET " + url + " HTTP/1.1\r\n\r\n") == Answered("GET " + url))
          ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good, Clients * Requests);
}

TEST(WebServer, NoHandlerCallAndNoByteForAClientThatSendsNothing) {
  std::atomic<int> calls{0};
  auto server = TWebServer::Create(0, [&](TSession& session) { return ++calls, Echo(session); });
  TServerLoop loop(*server);
  TTestClient client(server->Port());
  client.ShutdownSend();
  EXPECT_EQ(client.ReadAll(), "");
  EXPECT_EQ(calls, 0);
}

TEST(WebServer, AConnectionWhoseRequestWasReadWholeIsLetGoAtOnce) {
  // With nothing left unread, the server closes once the answer is taken
  // instead of holding the socket open for the client's close: bytes sent
  // after the answer then meet a reset, long before the answer's deadline
  // would let a held socket go.
  auto server = TWebServer::Create(0, Echo);
  TServerLoop loop(*server);
  TTestClient client(server->Port());
  client.Send("GET /done HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.ReadAll(), Answered("GET /done"));
  EXPECT_TRUE(client.IsResetOnSend("late", AnswerTimeMs / 3));
}

TEST(WebServer, TheAnswerSurvivesAnUnreadRequestBody) {
  // A GET body is left unread. Closing a socket over unread bytes makes the
  // kernel reset the connection, and a client across a network would lose the
  // answer it had not read yet: the connection must end in order instead.
  auto server = TWebServer::Create(0, Echo);
  TServerLoop loop(*server);
  TTestClient client(server->Port());
  client.Send("GET /big HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x'));
  EXPECT_EQ(client.ReadAll(), Answered("GET /big"));
  EXPECT_EQ(client.End(), TTestClient::TEnd::Closed);
}

TEST(WebServer, TheCloseIsOrderlyWhereverTheUnreadBytesLie) {
  // The unread body may lie in what the server has received or still in the
  // socket, depending on where the head ends: heads of these lengths end
  // around the sizes in which the server receives.
  auto server = TWebServer::Create(0, Echo);
  TServerLoop loop(*server);
  for (size_t headLength : {100, 4095, 4096, 4097, 8192}) {
    std::string head = "GET /big HTTP/1.1\r\nContent-Length: 40000\r\nX-Pad: ";
    head += std::string(headLength - head.size() - 4, 'p') + "\r\n\r\n";
    TTestClient client(server->Port());
    client.Send(head + std::string(40000, 'x'));
    EXPECT_EQ(client.ReadAll(), Answered("GET /big")) << "head of " << headLength << " bytes";
    EXPECT_EQ(client.End(), TTestClient::TEnd::Closed) << "head of " << headLength << " bytes";
  }
}

// Holds the requests for /held in the handler until the test opens it. Each
// wait is bounded, so that a fault cannot hang the test. Shared with the
// handler, which a faulty server might leave running after it has gone.
class TGate {
 public:
  int32_t Handle(TSession& session) {
    if (session.GetHeader(u"url") == u"/held") {
      std::unique_lock lock(Mutex);
      Entered = true;
      Changed.notify_all();
      Changed.wait_for(lock, 10s, [this] { return Opened; });
      Left = true;
    }
    session.SendLine(u"done");
    return 0;
  }
  bool WaitEntered() {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, 5s, [this] { return Entered; });
  }
  void Open() {
    std::lock_guard lock(Mutex);
    Opened = true;
    Changed.notify_all();
  }
  bool HasLeft() {
    std::lock_guard lock(Mutex);
    return Left;
  }

 private:
  std::mutex Mutex;  // guards the three flags
  std::condition_variable Changed;
  bool Entered = false, Opened = false, Left = false;
};

TEST(WebServer, UpdateReapsOnlyThreadsThatHaveEndedAndTheServerWaitsForTheOthers) {
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  auto gate = std::make_shared<TGate>();
  auto server = TWebServer::Create(0, [gate](TSession& session) { return gate->Handle(session); });
  auto held = std::make_optional<TTestClient>(server->Port());
  held->Send("GET /held HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(PumpUntil(*server, [&] { return server->ThreadCount() == 1; }));
  ASSERT_TRUE(gate->WaitEntered());

  // A second connection is served and its thread ends, which makes Update
  // walk the list: the thread still serving must stay in it.
  {
    TTestClient quick(server->Port());
    quick.Send("GET /quick HTTP/1.1\r\n\r\n");
    // Its thread may end, and be reaped, in the pass that started it.
    ASSERT_TRUE(
        PumpUntil(*server, [&] { return capture.Contains("Thread created! (Up to 2 threads)"); }));
    EXPECT_EQ(quick.ReadAll(), Answered("done"));
  }
  ASSERT_TRUE(PumpUntil(*server, [&] { return server->ThreadCount() < 2; }));
  server->WaitForConnection(50);
  server->Update();
  EXPECT_EQ(server->ThreadCount(), 1);

  // The server goes while that thread still serves: it waits for it.
  auto destroyed = std::async(std::launch::async, [&] {
    server.reset();
    return gate->HasLeft();
  });
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout)
      << "the server went while one of its threads was serving";
  gate->Open();
  EXPECT_EQ(held->ReadAll(), Answered("done"));
  held.reset();
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());
}

}  // namespace
