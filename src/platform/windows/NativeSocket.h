// What the socket layer is made of on Windows: a SOCKET, closed with
// closesocket. Spelled without <winsock2.h>, which would bring <windows.h>
// into every file that holds a socket; SocketWindows.cpp checks that the
// spellings agree.
#pragma once

#include <cstdint>
#include <utility>

using TNativeSocket = std::uintptr_t;
inline constexpr TNativeSocket NoSocket = ~TNativeSocket{0};  // INVALID_SOCKET

// The longest queue of connections not yet accepted that the system grants
// (SOMAXCONN: Winsock picks the largest it allows).
inline constexpr int LongestListenQueue = 0x7fffffff;

// Closes its socket when it goes or is given another. It moves but does not
// copy, so a socket always has exactly one owner; a moved-from or released
// one holds none.
class TSocketOwner {
 public:
  TSocketOwner() = default;
  explicit TSocketOwner(TNativeSocket socket) : Socket(socket) {}
  ~TSocketOwner() { Close(); }

  TSocketOwner(TSocketOwner&& other) noexcept : Socket(other.Release()) {}
  TSocketOwner& operator=(TSocketOwner&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TSocketOwner(const TSocketOwner&) = delete;
  TSocketOwner& operator=(const TSocketOwner&) = delete;

  TNativeSocket Get() const { return Socket; }
  bool IsOpen() const { return Socket != NoSocket; }

  // Gives the socket up without closing it: the caller owns it now.
  [[nodiscard]] TNativeSocket Release() { return std::exchange(Socket, NoSocket); }

  // Closes the socket held, if any, and takes socket in its place.
  void Reset(TNativeSocket socket = NoSocket);

  void Close() { Reset(); }

 private:
  TNativeSocket Socket = NoSocket;
};
