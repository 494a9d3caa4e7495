// What every thread runs around its body, and the handle's moves, alike on
// every platform.
#include <utility>

#include "platform/Thread.h"

void TThread::Run(void* argument) {
  // The thread holds its own reference to the state: the handle may be gone.
  std::unique_ptr<std::shared_ptr<TState>> owned(static_cast<std::shared_ptr<TState>*>(argument));
  std::shared_ptr<TState> state = std::move(*owned);
  state->Body();
  state->Body = nullptr;  // releases what the body captured before the flag clears
  state->Running.store(false, std::memory_order_release);
  if (state->OnEnd) state->OnEnd->Notify();
}

TThread::TThread(TThread&& other) noexcept
    : Handle(other.Handle),
      State(std::move(other.State)),
      Joinable(std::exchange(other.Joinable, false)) {}

TThread::~TThread() {
  Detach();
}
