// What the socket layer is made of on Windows: a SOCKET, closed with
// closesocket. Spelled without <winsock2.h>, which would bring <windows.h>
// into every file that holds a socket; Socket.cpp here checks that the
// spellings agree.
#pragma once

#include <cstdint>

#include "platform/Owner.h"

using TNativeSocket = std::uintptr_t;
inline constexpr TNativeSocket NoSocket = ~TNativeSocket{0};  // INVALID_SOCKET

// The longest queue of connections not yet accepted that the system grants
// (SOMAXCONN: Winsock picks the largest it allows).
inline constexpr int LongestListenQueue = 0x7fffffff;

// A socket with one owner (Owner.h); Socket.cpp here closes it.
struct TSocketTraits {
  using THandle = TNativeSocket;
  static constexpr TNativeSocket None = NoSocket;
  static void Close(TNativeSocket socket);
};

using TSocketOwner = TOwner<TSocketTraits>;
