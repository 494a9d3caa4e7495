// The socket calls as Linux spells them, for the socket code that is alike on
// both systems (SocketCommon.cpp) and for Linux's own (Socket.cpp here). Only
// those source files include it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/Socket.h"

using TPollEntry = pollfd;
using TAddressLength = socklen_t;
inline constexpr short ReadableEvents = POLLIN;
inline constexpr short WritableEvents = POLLOUT;
inline constexpr int SendingSide = SHUT_WR;

// Polls entries for at most waitMs, through interruptions; what poll gives.
inline int PollSockets(TPollEntry* entries, size_t count, int waitMs) {
  int ready;
  do {
    ready = ::poll(entries, count, waitMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// Polls one socket for events, at most waitMs; true when one came
// (SocketCommon.cpp).
bool WaitFor(TNativeSocket socket, short events, int waitMs);

// The last call found no data, or no room.
inline bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Receives what has arrived, without waiting: the count, 0 at the end, or -1.
inline long ReceiveNow(int socket, char* buffer, size_t size) {
  ssize_t received;
  do {
    received = ::recv(socket, buffer, size, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  return received;
}

// Sends what room there is for of the first pieces, in one call, without
// waiting: the count, or -1. A peer that has gone raises no SIGPIPE.
inline long SendNow(int socket, std::span<const std::string_view> pieces) {
  iovec vectors[TConnectedSocket::MaxPiecesPerSend];
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = std::min(pieces.size(), TConnectedSocket::MaxPiecesPerSend);
  for (size_t i = 0; i < message.msg_iovlen; ++i) {
    vectors[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// The server closes its connections first, so they linger in TIME_WAIT for a
// minute after it stops. Without address reuse Linux would refuse the port to
// a restarted server all that time; with it, the port is still refused while
// another server listens on it.
inline void AllowRestartedServer(int socket) {
  int reuse = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
}
