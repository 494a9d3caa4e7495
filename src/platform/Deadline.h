// The time left until a deadline, as the system's waits take it.
#pragma once

#include <algorithm>
#include <chrono>

// Milliseconds until deadline, rounded up so that a wait does not end just
// before it; 0 once it has passed, -1 (wait without end) for the latest time.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;  // no deadline
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}
