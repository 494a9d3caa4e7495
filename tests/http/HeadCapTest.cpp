// The memory that connections holding heads at the cap cost, as Linux counts
// it (/proc, glibc's allocator).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "http/Limits.h"
#include "http/WebServer.h"

namespace {

using namespace std::chrono_literals;

// The server's resident memory, from /proc: the heads it holds live there.
long long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Holds every request for /held in the handler until the test lets them go,
// each wait bounded so that a fault cannot hang the test.
class THold {
 public:
  int32_t Handle(TSession& session) {
    if (session.GetHeader(u"url") == u"/held") {
      std::unique_lock lock(Mutex);
      ++Held;
      Changed.notify_all();
      Changed.wait_for(lock, 60s, [this] { return Released; });
    }
    session.SendLine(u"served");
    return 0;
  }
  bool WaitHeld(int count) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, 60s, [&] { return Held == count; });
  }
  void Release() {
    std::lock_guard lock(Mutex);
    Released = true;
    Changed.notify_all();
  }

 private:
  std::mutex Mutex;  // guards Held and Released
  std::condition_variable Changed;
  int Held = 0;
  bool Released = false;
};

// The bytes the allocator has handed out and not had back: what texts hold,
// with their spare room, whether or not it was ever touched.
long long HeapInUse() {
  return static_cast<long long>(::mallinfo2().uordblks);
}

TEST(HeadCap, ConnectionsHoldingHeadsAtTheCapCostAQuarterMebibyteEachAtMost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#endif
  constexpr int Connections = 64;
  constexpr long long Allowed = Connections * 256 * 1024;
  // A head's characters are two bytes each; the rest is the connection's buffers.
  constexpr long long AllowedHeap = Connections * (2 * MaxHeadLength + 48 * 1024);
  THold hold;
  auto server = TWebServer::Create(0, [&hold](TSession& session) { return hold.Handle(session); });
  struct TLetGo {
    THold& Hold;
    ~TLetGo() { Hold.Release(); }  // before the server waits for its threads
  } letGo{hold};
  TServerLoop loop(*server);
  ASSERT_TRUE(Exchange(server->Port(), "GET /warm HTTP/1.1\r\n\r\n").ends_with("served\r\n"));

  long long before = ResidentBytes();
  long long heapBefore = HeapInUse();
  std::string head = HeadOfLength(MaxHeadLength);
  head.replace(head.find(" / "), 3, " /held ");
  head.erase(head.find("X: ") + 3, 4);  // the URL's four characters more keep it at the cap
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < Connections; ++i) {
    clients.push_back(std::make_unique<TTestClient>(server->Port()));
    clients.back()->Send(head);
  }
  ASSERT_TRUE(hold.WaitHeld(Connections));
  long long grown = ResidentBytes() - before;
  long long heapGrown = HeapInUse() - heapBefore;
  std::cout << "per connection: resident memory " << grown / 1024 / Connections << " KiB, heap "
            << heapGrown / 1024 / Connections << " KiB\n";
  EXPECT_LE(grown, Allowed);
  EXPECT_LE(heapGrown, AllowedHeap) << "lines kept with spare room";

  hold.Release();
  for (auto& client : clients) EXPECT_TRUE(client->ReadAll().ends_with("served\r\n"));
}

}  // namespace
