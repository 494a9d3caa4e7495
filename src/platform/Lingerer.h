// Ends, off the connection threads, the connections whose answer the kernel is
// still sending when their close begins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ClosingConnection.h"
#include "platform/Thread.h"

// A page larger than the client's receive window is still partly unsent when
// its close begins, even for a client that reads at once: its thread would
// sleep until the kernel had sent the rest, and wake once more only to close.
// The lingerer takes such a connection over instead, and its thread ends at
// once. The client's side of the answer ends at the hand-over, so that the
// client sees the end as soon as it has read the answer; the lingerer steps
// what it holds every SweepInterval, as the close in the connection's thread
// would have: each ends in order once the kernel has sent it all, or with a
// reset at its deadline.
class TLingerer final {
 public:
  using TClock = TConnectedSocket::TClock;

  // Holds up to capacity connections at a time; none when its thread cannot
  // start.
  TLingerer(std::chrono::milliseconds sweepInterval, size_t capacity);
  // Closes what it still holds: the kernel sends the rest on its own.
  ~TLingerer();
  TLingerer(const TLingerer&) = delete;
  TLingerer& operator=(const TLingerer&) = delete;

  // Takes connection over, ending its sending side, unless it holds capacity
  // connections already: then connection stays the caller's, untouched. The
  // connection must be one whose last step dropped nothing from the client.
  bool Hold(TClosingConnection& connection);

 private:
  void Run();
  // Steps every connection held; keeps those that have not ended.
  void Sweep(std::vector<TClosingConnection>& held);

  const std::chrono::milliseconds SweepInterval;
  const size_t Capacity;
  std::atomic<size_t> Count{0};  // connections held or arriving
  // Taken by the closing threads as they hand a connection on, and by the
  // lingerer's thread to take the arrivals; held across no step and no other
  // lock. The connections held are the thread's alone, outside it.
  std::mutex Mutex;
  std::condition_variable Wake;
  std::vector<TClosingConnection> Arrivals;  // guarded by Mutex
  bool Idle = false;                         // guarded by Mutex: the thread waits for arrivals
  bool Stopping = false;                     // guarded by Mutex
  // Started once the rest is there; none if it could not start.
  std::optional<TThread> Thread;
};
