// The socket calls as Winsock spells them, for the socket code that is alike
// on both systems (SocketCommon.cpp) and for Windows' own
// (Socket.cpp here). Only those source files include it.
#pragma once

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/Socket.h"

using TPollEntry = WSAPOLLFD;
using TAddressLength = int;
inline constexpr short ReadableEvents = POLLRDNORM;
inline constexpr short WritableEvents = POLLWRNORM;
inline constexpr int SendingSide = SD_SEND;

inline int PollSockets(TPollEntry* entries, size_t count, int waitMs) {
  return ::WSAPoll(entries, static_cast<ULONG>(count), waitMs);
}

// Polls one socket for events, at most waitMs; true when one came
// (SocketCommon.cpp).
bool WaitFor(TNativeSocket socket, short events, int waitMs);

// The last call found no data, or no room.
inline bool WouldBlock() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// Receives what has arrived; the socket does not block. The count, 0 at the
// end, or -1.
inline long ReceiveNow(SOCKET socket, char* buffer, size_t size) {
  return ::recv(socket, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

// Sends what room there is for of the first pieces, in one call; the socket
// does not block. The count, or -1.
inline long SendNow(SOCKET socket, std::span<const std::string_view> pieces) {
  WSABUF buffers[TConnectedSocket::MaxPiecesPerSend];
  DWORD count = static_cast<DWORD>(std::min(pieces.size(), TConnectedSocket::MaxPiecesPerSend));
  for (DWORD i = 0; i < count; ++i) {
    buffers[i] = {static_cast<ULONG>(pieces[i].size()), const_cast<char*>(pieces[i].data())};
  }
  DWORD sent = 0;
  if (::WSASend(socket, buffers, count, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}

// A restarted server gets its port back without an option, and address reuse
// would let a second server bind a port that this one listens on: none is set.
inline void AllowRestartedServer(SOCKET) {}
