/*
 * Runs the loop of one thread that keeps an output open and in step with what sounds. While it is
 * open, Settle adjusts the mode and AwaitLook sleeps until the next look. A lost output is closed
 * and opened again at once, and AwaitRetry paces the tries after a failure. Other threads only set
 * Nudged or Stopping under Mutex and signal Wake.
 */
#include "player/OutputKeeper.h"

#include <algorithm>

#include "platform/Log.h"

TOutputKeeper::TOutputKeeper(TOutput& output, bool isOpen)
    : Output(output), IsOpen(isOpen), Thread(TThread::Start([this] { Run(); })) {}

TOutputKeeper::~TOutputKeeper() {
  if (!Thread) return;
  {
    std::lock_guard lock(Mutex);
    Stopping = true;
  }
  Wake.notify_one();
  Thread->Wait();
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
  for (;;) {
    if (IsOpen) {
      std::optional<TClock::time_point> next;
      if (!Output.Lost() && Settle(next)) {
        if (!AwaitLook(next)) return;
        continue;
      }
      Output.Closing();
      Output.Close();
      IsOpen = false;
      // Once per loss: the retries that follow stay quiet until it is back.
      TModule::Log(u"<<ERROR>> Audio.Output() Failed!", TModule::LogError);
    } else if (!AwaitRetry(tried)) {
      return;
    }
    // Taken before the open, so the time a slow open needs counts toward the retry interval.
    tried = TClock::now();
    IsOpen = Output.Open();
    if (IsOpen) {
      Output.Opened();
      Mode = TMode::Quiet;
      QuietSince = tried;
    }
  }
}

bool TOutputKeeper::Settle(std::optional<TClock::time_point>& next) {
  TClock::time_point now = TClock::now();
  if (Output.Sounding()) {
    if (Mode != TMode::Running && !Output.Rouse()) return false;
    Mode = TMode::Running;
    next = now + WatchInterval;
    return true;
  }
  if (Mode == TMode::Running) {
    Output.Quieten();
    Mode = TMode::Quiet;
    QuietSince = now;
  }
  if (Mode == TMode::Quiet && now >= QuietSince + RestDelay) {
    Output.Rest();
    Mode = TMode::Resting;
  }
  // A quiet output is still watched, since it may be lost; a resting one has
  // nothing to lose until it runs again.
  if (Mode == TMode::Quiet) next = std::min(now + WatchInterval, QuietSince + RestDelay);
  // When resting, next is still empty, so AwaitLook sleeps until a nudge or the stop.
  return true;
}

bool TOutputKeeper::AwaitLook(std::optional<TClock::time_point> next) {
  std::unique_lock lock(Mutex);
  auto woken = [this] { return Nudged || Stopping; };
  if (next) {
    Wake.wait_until(lock, *next, woken);
  } else {
    Wake.wait(lock, woken);
  }
  // Cleared before the look that follows, so a nudge during that look ends the next wait at once.
  Nudged = false;
  return !Stopping;
}

bool TOutputKeeper::AwaitRetry(TClock::time_point tried) {
  std::unique_lock lock(Mutex);
  if (Wake.wait_until(lock, tried + RetryInterval, [this] { return Nudged || Stopping; })) {
    // Further nudges do not end this wait: one at 100 ms after the last try still opens at 250 ms,
    // one at 900 ms opens at once.
    Wake.wait_until(lock, tried + NudgeInterval, [this] { return Stopping; });
  }
  Nudged = false;
  return !Stopping;
}
