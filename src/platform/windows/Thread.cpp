// Threads on Windows, started with _beginthreadex so that the stack size is
// what the thread reserves: winpthreads passes it as the size to commit at
// once, and every thread would reserve the program's default of 2 MiB and
// commit the size asked for on top.
#include "platform/Thread.h"

#include <process.h>
#include <windows.h>

#include <type_traits>

static_assert(std::is_same_v<TNativeThread, HANDLE>);

std::optional<TThread> TThread::Start(std::function<void()> body, size_t stackSize,
                                      std::shared_ptr<TEndSignal> onEnd) {
  auto state = std::make_shared<TState>();
  state->Body = std::move(body);
  state->OnEnd = std::move(onEnd);
  auto argument = std::make_unique<std::shared_ptr<TState>>(state);
  auto start = [](void* owned) -> unsigned {
    Run(owned);
    return 0;
  };
  uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stackSize), start,
                                      argument.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return std::nullopt;
  argument.release();  // now the thread's
  return TThread(reinterpret_cast<HANDLE>(handle), std::move(state));
}

void TThread::Detach() {
  if (!Joinable) return;
  ::CloseHandle(Handle);
  Joinable = false;
}

void TThread::Wait() {
  if (!Joinable) return;
  ::WaitForSingleObject(Handle, INFINITE);
  ::CloseHandle(Handle);
  Joinable = false;
}
