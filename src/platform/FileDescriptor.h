// One open file descriptor with one owner.
#pragma once

#include <unistd.h>

#include <utility>

// Closes its descriptor when it goes or is given another. It moves but does not
// copy, so a descriptor always has exactly one owner; a moved-from or released
// one holds none (-1).
class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int descriptor) : Descriptor(descriptor) {}
  ~TFileDescriptor() { Close(); }

  TFileDescriptor(TFileDescriptor&& other) noexcept : Descriptor(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return Descriptor; }
  bool IsOpen() const { return Descriptor >= 0; }

  // Gives the descriptor up without closing it: the caller owns it now.
  [[nodiscard]] int Release() { return std::exchange(Descriptor, -1); }

  // Closes the descriptor held, if any, and takes descriptor in its place.
  void Reset(int descriptor = -1) {
    if (Descriptor >= 0) ::close(Descriptor);
    Descriptor = descriptor;
  }

  void Close() { Reset(); }

 private:
  int Descriptor = -1;
};
