// A thin RAII layer over threads: start, running flag, detach, wait.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>

#include "http/FileDescriptor.h"

// A wake-up that threads send when they end, for a waiter that polls Handle().
class TEndSignal {
 public:
  TEndSignal();

  void Notify();
  // Clears the signal after a wake-up.
  void Consume();
  int Handle() const { return Descriptor.Get(); }

  // True when some thread has ended since the last call. A thread that ends
  // while the caller acts on the answer makes the next call true again.
  bool TakeNotice() { return Noticed.exchange(false, std::memory_order_acq_rel); }

 private:
  TFileDescriptor Descriptor;
  std::atomic<bool> Noticed{false};
};

class TThread {
  // What the thread runs: any callable that moves, so that a body may own what
  // it works on (a socket) and take it along.
  struct TBody {
    virtual ~TBody() = default;
    virtual void Run() = 0;
  };
  template <typename TFunction>
  struct TBodyOf final : TBody {
    explicit TBodyOf(TFunction function) : Function(std::move(function)) {}
    void Run() override { Function(); }
    TFunction Function;
  };

  // Shared by the handle and the thread, so that neither outlives what it reads.
  struct TState {
    std::unique_ptr<TBody> Body;
    std::atomic<bool> Running{true};  // set before the thread starts
    std::shared_ptr<TEndSignal> OnEnd;
  };

  // Only Start makes handles; the key keeps the constructor to it.
  class TKey {
    friend class TThread;
    TKey() = default;
  };

 public:
  // Starts body on a new thread with the given stack size (0: the system's
  // default); none when the system cannot start it, and then body, with what
  // it owns, is gone. onEnd, if given, is notified once the thread no longer
  // counts as running.
  template <typename TFunction>
  static std::unique_ptr<TThread> Start(TFunction body, size_t stackSize = 0,
                                        std::shared_ptr<TEndSignal> onEnd = nullptr) {
    return StartBody(std::make_unique<TBodyOf<TFunction>>(std::move(body)), stackSize,
                     std::move(onEnd));
  }

  TThread(TKey, pthread_t handle, std::shared_ptr<TState> state)
      : Handle(handle), State(std::move(state)) {}

  // Detaches a thread that was neither detached nor waited for.
  ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // True from the return of Start until body has returned.
  bool IsRunning() const { return State->Running.load(std::memory_order_acquire); }

  // Gives the thread up without waiting; it releases itself when it ends.
  void Detach();

  // Blocks until the thread has ended; returns at once once detached or waited for.
  void Wait();

 private:
  static std::unique_ptr<TThread> StartBody(std::unique_ptr<TBody> body, size_t stackSize,
                                            std::shared_ptr<TEndSignal> onEnd);
  static void* Run(void* argument);

  pthread_t Handle;
  std::shared_ptr<TState> State;
  bool Joinable = true;
};
