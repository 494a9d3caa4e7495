/*
 * Closing threads pass connections through Arrivals to one background thread, which moves them
 * into a vector of its own and steps them there without the lock. Count covers both places, so
 * Hold can refuse a connection without locking. Destruction stops the thread before the members it
 * uses go.
 */
#include "platform/Lingerer.h"

#include <algorithm>
#include <iterator>
#include <utility>

TLingerer::TLingerer(std::chrono::milliseconds sweepInterval, size_t capacity)
    : SweepInterval(sweepInterval),
      Capacity(capacity),
      // Without its thread it holds nothing: every close waits in its own thread.
      Thread(TThread::Start([this] { Run(); })) {}

TLingerer::~TLingerer() {
  if (!Thread) return;
  {
    std::lock_guard lock(Mutex);
    Stopping = true;
  }
  Wake.notify_one();
  Thread->Wait();
}

bool TLingerer::Hold(TClosingConnection& connection) {
  if (!Thread) return false;
  // The place is reserved before the check, so two threads cannot both take the last one: with
  // Capacity 2 and Count 2 the add returns 2 and is undone.
  if (Count.fetch_add(1, std::memory_order_relaxed) >= Capacity) {
    Count.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  connection.EndSending();
  bool wasIdle;
  {
    std::lock_guard lock(Mutex);
    Arrivals.push_back(std::move(connection));
    // Only the first arrival after an idle spell notifies; later ones wait for the next sweep.
    wasIdle = std::exchange(Idle, false);
  }
  if (wasIdle) Wake.notify_one();
  return true;
}

void TLingerer::Run() {
  std::vector<TClosingConnection> held;
  std::unique_lock lock(Mutex);
  for (;;) {
    // With nothing held it sleeps until a connection comes; otherwise it looks
    // again after the interval, whatever comes meanwhile.
    if (held.empty()) {
      Idle = true;
      Wake.wait(lock, [this] { return Stopping || !Arrivals.empty(); });
      Idle = false;
    } else {
      Wake.wait_for(lock, SweepInterval, [this] { return Stopping; });
    }
    if (Stopping) return;
    std::move(Arrivals.begin(), Arrivals.end(), std::back_inserter(held));
    Arrivals.clear();
    lock.unlock();
    Sweep(held);
    lock.lock();
  }
}

void TLingerer::Sweep(std::vector<TClosingConnection>& held) {
  size_t ended = std::erase_if(
      held, [](TClosingConnection& connection) { return connection.Step().has_value(); });
  Count.fetch_sub(ended, std::memory_order_relaxed);
}
