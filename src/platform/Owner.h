// One thing the system hands out with one owner: a file descriptor, a socket,
// a file handle. Each kind names what it is made of in a traits class:
//   struct TTraits {
//     using THandle = ...;               // what the system hands out
//     static constexpr THandle None = ...;  // what stands for nothing
//     static void Close(THandle handle);     // gives it back
//   };
#pragma once

#include <utility>

// Closes what it holds when it goes or is given another. It moves but does not
// copy, so what it holds always has exactly one owner; a moved-from or
// released one holds None.
template <typename TTraits>
class TOwner {
 public:
  using THandle = typename TTraits::THandle;

  TOwner() = default;
  explicit TOwner(THandle handle) : Handle(handle) {}
  ~TOwner() { Close(); }

  TOwner(TOwner&& other) noexcept : Handle(other.Release()) {}
  TOwner& operator=(TOwner&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TOwner(const TOwner&) = delete;
  TOwner& operator=(const TOwner&) = delete;

  THandle Get() const { return Handle; }
  bool IsOpen() const { return Handle != TTraits::None; }

  // Gives it up without closing it: the caller owns it now.
  [[nodiscard]] THandle Release() { return std::exchange(Handle, TTraits::None); }

  // Closes what it holds, if anything, and takes handle in its place.
  void Reset(THandle handle = TTraits::None) {
    if (IsOpen()) TTraits::Close(Handle);
    Handle = handle;
  }

  void Close() { Reset(); }

 private:
  THandle Handle = TTraits::None;
};
