// A thin RAII layer over threads: start with a stack size, running flag,
// detach, wait; and the signal that ending threads give a waiting loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "NativeSocket.h"  // per platform: what the server's wait watches
#include "NativeThread.h"  // per platform: TNativeThread

// Counts threads that have ended, for a loop that waits on Handle() and then
// takes the count.
class TEndSignal {
 public:
  // Not open when the system refuses what it is made of: nothing could then
  // tell the loop that a thread has ended.
  TEndSignal();
  bool IsOpen() const { return Owner.IsOpen(); }

  void Notify();
  // True when some thread has ended since the last call; clears the signal.
  bool Take();
  TNativeSocket Handle() const { return Owner.Get(); }

 private:
  // Linux: an eventfd, whose counter is the count. Windows: a UDP socket on
  // loopback that sends to itself, a datagram per end, since WSAPoll waits for
  // sockets alone.
  TSocketOwner Owner;
};

// How the program's threads start: the connection threads, the lingerer's,
// the output keeper's, the song decoders' and readers'. (The pipe output's
// writer and the log's writer are std::threads of their own.) A thread that
// cannot start is told by the result alone: Start gives none and throws
// nothing, and its caller says so as its own results do (false, none, or the
// log line "<<ERROR>> Thread.Create() Failed!" where the system has one).
class TThread {
 public:
  // Starts body on a new thread with the given stack size (0: the system's
  // default); none when the system cannot start it, and then body, with what
  // it owns, is gone. onEnd, if given, is notified once the thread no longer
  // counts as running.
  static std::optional<TThread> Start(std::function<void()> body, size_t stackSize = 0,
                                      std::shared_ptr<TEndSignal> onEnd = nullptr);

  // Detaches a thread that was neither detached nor waited for.
  ~TThread();
  TThread(TThread&& other) noexcept;
  TThread& operator=(TThread&&) = delete;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // True from the return of Start until body has returned.
  bool IsRunning() const { return State->Running.load(std::memory_order_acquire); }

  // Gives the thread up without waiting; it releases itself when it ends.
  void Detach();

  // Blocks until the thread has ended; returns at once once detached or waited for.
  void Wait();

 private:
  // Shared by the handle and the thread, so that neither outlives what it reads.
  struct TState {
    std::function<void()> Body;
    std::atomic<bool> Running{true};  // set before the thread starts
    std::shared_ptr<TEndSignal> OnEnd;
  };

  TThread(TNativeThread handle, std::shared_ptr<TState> state)
      : Handle(handle), State(std::move(state)) {}
  // The thread's side: takes argument, a new reference to the state, over.
  static void Run(void* argument);

  TNativeThread Handle;
  std::shared_ptr<TState> State;
  bool Joinable = true;
};
