// A connection whose thread cannot start, and a lingerer whose thread cannot.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "http/WebServer.h"
#include "platform/Lingerer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_SANITIZED 1
#endif
#endif

namespace {

// The address space the process has mapped now, in bytes.
rlim_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Accepts one connection when there is no room left for a thread's stack, and
// exits 0 when the failure was logged, no thread was counted, and the
// connection was closed unanswered. It is closed at once, unread request and
// all, since draining it would hold up the main loop.
[[noreturn]] void ServeWithoutRoomForAThread() {
  TLogCapture capture;
  auto server =
      TWebServer::Create(0, [](TSession& session) { return session.SendLine(u"served"); });
  TTestClient client(server->Port());
  client.Send("GET / HTTP/1.1\r\n\r\n");
  server->WaitForConnection(5000);
  rlimit limit{MappedBytes() + 64 * 1024, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  server->Update();
  limit.rlim_cur = RLIM_INFINITY;
  ::setrlimit(RLIMIT_AS, &limit);
  bool failed = capture.Contains("<<ERROR>> Thread.Create() Failed!");
  bool uncounted = server->ThreadCount() == 0;
  bool closed = client.ReadAll() == "" && client.End() != TTestClient::TEnd::TimedOut;
  std::exit(failed && uncounted && closed ? 0 : 1);
}

TEST(WebServerDeathTest, AThreadThatCannotStartIsLoggedAndItsConnectionClosed) {
#ifdef TOLVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory needs the address space that this test takes away";
#endif
  // A fresh process: no stack of an ended thread is there to be reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

// Makes a lingerer when there is no room left for its thread's stack, and
// exits 0 when it refuses a connection after that, leaving it to its close.
[[noreturn]] void LingerWithoutRoomForAThread() {
  rlimit limit{MappedBytes() + 64 * 1024, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  std::optional<TLingerer> lingerer;
  lingerer.emplace(std::chrono::milliseconds(10), 4);
  limit.rlim_cur = RLIM_INFINITY;
  ::setrlimit(RLIMIT_AS, &limit);
  TConnectedSocket server;
  TTestClient client = TTestClient::Paired(server);
  TClosingConnection closing(std::move(server), TClosingConnection::TClock::now());
  bool refused = !lingerer->Hold(closing);
  std::exit(refused && closing.IsOpen() ? 0 : 1);
}

TEST(LingererDeathTest, ALingererWhoseThreadCannotStartHoldsNothing) {
#ifdef TOLVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory needs the address space that this test takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LingerWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
