// The gate to the file systems, alone: who it lets in, who waits, and when a
// waiting entrant gives up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "Wait.h"
#include "player/FileSystemGate.h"

namespace {

using namespace std::chrono_literals;

TEST(TFileSystemGateTest, LetsAsManyInOnEachFileSystemAsMayBeAndOneMoreForEachPlaceGivenBack) {
  // A short patience: nothing leaves while an entrant waits here.
  std::shared_ptr<TFileSystemGate> gate = TFileSystemGate::Make(2, 20ms);
  std::optional<TFileSystemGate::TPass> first = gate->Enter(1);
  std::optional<TFileSystemGate::TPass> second = gate->Enter(1);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(gate->Enter(1)) << "a third came in on one file system";
  EXPECT_TRUE(gate->Enter(2)) << "another file system has places of its own";

  first->Leave();
  std::optional<TFileSystemGate::TPass> third = gate->Enter(1);
  EXPECT_TRUE(third) << "a place given back lets one more in";
  first->Leave();
  EXPECT_FALSE(gate->Enter(1)) << "a place was given back twice";

  // A pass moved from holds nothing to give back; the one moved to does.
  std::optional<TFileSystemGate::TPass> moved(std::move(*third));
  third.reset();
  EXPECT_FALSE(gate->Enter(1)) << "a pass moved from gave its place back";
  moved.reset();
  EXPECT_TRUE(gate->Enter(1)) << "a pass that went kept its place";
  second.reset();
  EXPECT_TRUE(gate->Enter(1) && gate->Enter(1));
}

// The state of a thread of this process as the system shows it: 'S' while it
// sleeps in a wait.
char ThreadState(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name = stat.rfind(')');
  return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
}

TEST(TFileSystemGateTest, AnEntrantWaitingAtAFullGateComesInAsAPlaceIsGivenBack) {
  // A patience beyond the bound of the test: the entrant comes in only if the
  // place given back wakes it.
  std::shared_ptr<TFileSystemGate> gate = TFileSystemGate::Make(1, 2 * HangLimit);
  std::optional<TFileSystemGate::TPass> held = gate->Enter(7);
  ASSERT_TRUE(held);
  std::atomic<pid_t> entrant{0};
  std::future<bool> entered = std::async(std::launch::async, [&] {
    entrant = gettid();
    return gate->Enter(7).has_value();
  });
  // The entrant waits at the gate before the place comes free.
  ASSERT_TRUE(WaitUntil([&] { return entrant != 0 && ThreadState(entrant) == 'S'; }))
      << "the entrant never waited";
  held->Leave();
  ASSERT_EQ(entered.wait_for(HangLimit), std::future_status::ready)
      << "the place given back did not wake the entrant";
  EXPECT_TRUE(entered.get());
}

}  // namespace
