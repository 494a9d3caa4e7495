#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "http/WebServer.h"

namespace {

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Serves one whole connection. The sanitizers check each dynamic type once, on
// first use, and that check needs free descriptors of its own: serving first
// keeps a starved process free of their false alarms.
void ServeOne(TWebServer& server) {
  // A thread may end, and be reaped, in the pass that started it: the log
  // shows when it has been.
  TLogCapture capture(TModule::LogMask | TModule::LogThread);
  TTestClient client(server.Port());
  client.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(
      PumpUntil(server, [&] { return capture.Contains("Thread removed! (down to 0 threads)"); }));
  client.ReadAll();
}

// A process out of descriptors (systemd's default soft limit is 1024, the
// thread cap 1024) cannot accept: the connection stays in the queue, and the
// main loop must then sleep as it does at the thread cap, not spin, and accept
// again once descriptors are free.
TEST(DescriptorLimit, TheMainLoopDoesNotSpinWhenAcceptRunsOutOfDescriptors) {
  auto server = TWebServer::Create(0, [](TSession&) { return 0; });
  ServeOne(*server);
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<TTestClient>(server->Port()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The count includes the listing's own descriptor: room for one accept.
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  int passes = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    server->WaitForConnection(100);
    server->Update();
    ++passes;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(passes, 50) << "the main loop spun while accept failed";

  // With descriptors free again, the main loop takes every queued connection.
  TServerLoop loop(*server);
  for (auto& client : clients) {
    client->ShutdownSend();
    EXPECT_EQ(client->ReadAll(), "");
    EXPECT_EQ(client->End(), TTestClient::TEnd::Closed) << "a queued connection was never served";
  }
}

// Without the signal of ended threads none would ever be reaped, and the server
// would stop accepting at the thread cap: it must not start at all.
TEST(DescriptorLimit, AServerThatCannotWatchItsThreadsEndRefusesToStart) {
  {
    auto warm = TWebServer::Create(0, [](TSession&) { return 0; });
    ServeOne(*warm);
  }
  TLogCapture capture;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Descriptors are handed out lowest first: below the lowest free one, none is.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto server = TWebServer::Create(0, [](TSession&) { return 0; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(capture.Contains("<<ERROR>> EndSignal.Create() Failed!"));
  EXPECT_FALSE(capture.Contains("Socket.Create()")) << "the server went on to listen";
  EXPECT_FALSE(server->IsListening());
  server->WaitForConnection(0);
  EXPECT_EQ(server->Update(), 0);
  EXPECT_EQ(server->ThreadCount(), 0);
}

}  // namespace
