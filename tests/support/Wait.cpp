/*
 * Polls a condition until it holds or a deadline passes. The deadline is on the steady clock, so
 * setting the system time neither shortens nor stretches a wait.
 */
#include "Wait.h"

#include <algorithm>
#include <thread>

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::function<void()>& pass) {
  using TClock = std::chrono::steady_clock;
  constexpr auto LongestSleep = std::chrono::milliseconds(10);
  TClock::time_point end = TClock::now() + limit;
  for (auto sleep = std::chrono::milliseconds(1); !done();
       sleep = std::min(sleep * 2, LongestSleep)) {
    // Checked only after done has failed, so even a limit of zero gets one look.
    if (TClock::now() >= end) return false;
    if (pass) {
      pass();
    } else {
      std::this_thread::sleep_for(sleep);
    }
  }
  return true;
}
