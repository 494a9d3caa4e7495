#include "player/OutputKeeper.h"

#include "platform/Log.h"

TOutputKeeper::TOutputKeeper(TOutput& output, bool isOpen)
    : Output(output), IsOpen(isOpen), Thread([this] { Run(); }) {}

TOutputKeeper::~TOutputKeeper() {
  {
    std::lock_guard lock(Mutex);
    Stopping = true;
  }
  Wake.notify_one();
  Thread.join();
}

void TOutputKeeper::Nudge() {
  {
    std::lock_guard lock(Mutex);
    Nudged = true;
  }
  Wake.notify_one();
}

void TOutputKeeper::Run() {
  TClock::time_point tried = TClock::now();
  while (IsOpen ? WatchOpen() : AwaitRetry(tried)) {
    if (IsOpen) {
      if (!Output.Lost()) continue;
      Output.Closing();
      Output.Close();
      IsOpen = false;
      // Once per loss: the retries that follow stay quiet until it is back.
      TModule::Log(u"<<ERROR>> Audio.Output() Failed!", TModule::LogError);
    }
    tried = TClock::now();
    IsOpen = Output.Open();
    if (IsOpen) Output.Opened();
  }
}

bool TOutputKeeper::WatchOpen() {
  std::unique_lock lock(Mutex);
  Wake.wait_for(lock, WatchInterval, [this] { return Nudged || Stopping; });
  Nudged = false;
  return !Stopping;
}

bool TOutputKeeper::AwaitRetry(TClock::time_point tried) {
  std::unique_lock lock(Mutex);
  if (Wake.wait_until(lock, tried + RetryInterval, [this] { return Nudged || Stopping; })) {
    Wake.wait_until(lock, tried + NudgeInterval, [this] { return Stopping; });
  }
  Nudged = false;
  return !Stopping;
}
