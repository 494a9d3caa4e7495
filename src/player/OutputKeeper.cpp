#include "player/OutputKeeper.h"

#include "platform/Log.h"

TOutputKeeper::TOutputKeeper(TOutput& output, bool isOpen)
    : Output(output), IsOpen(isOpen), Thread([this](std::stop_token stop) { Run(stop); }) {}

void TOutputKeeper::Nudge() {
  {
    std::lock_guard lock(Mutex);
    Nudged = true;
  }
  Wake.notify_one();
}

void TOutputKeeper::Run(std::stop_token stop) {
  TClock::time_point tried = TClock::now();
  while (IsOpen ? WatchOpen(stop) : AwaitRetry(stop, tried)) {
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

bool TOutputKeeper::WatchOpen(std::stop_token stop) {
  std::unique_lock lock(Mutex);
  Wake.wait_for(lock, stop, WatchInterval, [this] { return Nudged; });
  Nudged = false;
  return !stop.stop_requested();
}

bool TOutputKeeper::AwaitRetry(std::stop_token stop, TClock::time_point tried) {
  std::unique_lock lock(Mutex);
  if (Wake.wait_until(lock, stop, tried + RetryInterval, [this] { return Nudged; })) {
    Wake.wait_until(lock, stop, tried + NudgeInterval, [] { return false; });
  }
  Nudged = false;
  return !stop.stop_requested();
}
