#include <sys/resource.h>

#include <gtest/gtest.h>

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

// A process out of descriptors (systemd's default soft limit is 1024, the
// thread cap 1024) cannot accept: the connection stays in the queue, and the
// main loop must then sleep as it does at the thread cap, not spin.
TEST(DescriptorLimit, TheMainLoopDoesNotSpinWhenAcceptRunsOutOfDescriptors) {
  auto server = TWebServer::Create(0, [](TSession&) { return 0; });
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<TTestClient>(server->Port()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 1);  // room for one accept
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  int passes = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    server->WaitForConnection(100);
    server->Update();
    ++passes;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  clients.clear();  // the one accepted connection ends, and its thread with it
  EXPECT_LT(passes, 50) << "the main loop spun while accept failed";
}

}  // namespace
