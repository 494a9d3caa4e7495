/*
 * Ends add up in an eventfd's counter; one read takes and zeroes it, so several ends may give one
 * true.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/Thread.h"

TEndSignal::TEndSignal() : Owner(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TEndSignal::Notify() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(Owner.Get(), &one, sizeof one);
}

bool TEndSignal::Take() {
  uint64_t count = 0;
  // With nothing counted, the non-blocking read fails at once, giving false.
  return ::read(Owner.Get(), &count, sizeof count) == sizeof count && count > 0;
}
