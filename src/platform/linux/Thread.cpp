/*
 * Starts a pthread that shares its state with the TThread returned, which Wait or Detach then
 * gives up once.
 */
#include "platform/Thread.h"

#include <utility>

namespace {

// Frees pthread attributes on every path out of Start.
class TThreadAttributes {
 public:
  TThreadAttributes() { Valid = pthread_attr_init(&Attributes) == 0; }
  ~TThreadAttributes() {
    if (Valid) pthread_attr_destroy(&Attributes);
  }
  TThreadAttributes(const TThreadAttributes&) = delete;
  TThreadAttributes& operator=(const TThreadAttributes&) = delete;

  // Zero keeps the system's default; a size that pthread refuses, such as one below its minimum,
  // makes Start fail.
  bool SetStackSize(size_t size) {
    return size == 0 || pthread_attr_setstacksize(&Attributes, size) == 0;
  }
  const pthread_attr_t* Get() const { return &Attributes; }
  bool IsValid() const { return Valid; }

 private:
  pthread_attr_t Attributes;
  bool Valid;
};

}  // namespace

std::optional<TThread> TThread::Start(std::function<void()> body, size_t stackSize,
                                      std::shared_ptr<TEndSignal> onEnd) {
  TThreadAttributes attributes;
  if (!attributes.IsValid() || !attributes.SetStackSize(stackSize)) return std::nullopt;
  auto state = std::make_shared<TState>();
  state->Body = std::move(body);
  state->OnEnd = std::move(onEnd);
  // The thread gets its own reference on the heap, so the state does not depend on the TThread
  // staying alive.
  auto argument = std::make_unique<std::shared_ptr<TState>>(state);
  pthread_t handle;
  auto start = [](void* owned) -> void* {
    Run(owned);
    return nullptr;
  };
  // On failure no thread took the argument, and it is freed here on return.
  if (pthread_create(&handle, attributes.Get(), start, argument.get()) != 0) return std::nullopt;
  argument.release();  // now the thread's
  return TThread(handle, std::move(state));
}

void TThread::Detach() {
  if (!Joinable) return;
  pthread_detach(Handle);
  Joinable = false;
}

void TThread::Wait() {
  // A handle may be joined or detached only once: after either, both calls do nothing.
  if (!Joinable) return;
  pthread_join(Handle, nullptr);
  Joinable = false;
}
