// The parts of the sockets that are alike on both systems, over the calls
// that each spells in its SocketSystem.h.
#include "SocketSystem.h"  // per system
#include "platform/ClosingConnection.h"
#include "platform/Deadline.h"
#include "platform/Socket.h"

bool WaitFor(TNativeSocket socket, short events, int waitMs) {
  TPollEntry entry{socket, events, 0};
  return PollSockets(&entry, 1, waitMs) > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
}

size_t TConnectedSocket::Receive(char* buffer, size_t size, TClock::time_point deadline,
                                 bool& timedOut) {
  if (!IsOpen()) return 0;
  // The request has mostly arrived by the time it is read: receive first, and
  // wait only when there was nothing.
  for (;;) {
    long received = ReceiveNow(Handle(), buffer, size);
    if (received >= 0) return static_cast<size_t>(received);
    if (!WouldBlock()) return 0;
    int waitMs = MillisecondsUntil(deadline);
    if (waitMs == 0 || !WaitFor(Handle(), ReadableEvents, waitMs)) {
      timedOut = true;
      return 0;
    }
  }
}

size_t TConnectedSocket::Send(std::span<const std::string_view> pieces, int waitMs) {
  if (!IsOpen()) return 0;
  for (bool waited = false;;) {
    long sent = SendNow(Handle(), pieces);
    if (sent > 0) return static_cast<size_t>(sent);
    if (sent == 0 || !WouldBlock() || waited || !WaitFor(Handle(), WritableEvents, waitMs)) {
      return 0;
    }
    waited = true;
  }
}

void TConnectedSocket::EndSending() {
  ::shutdown(Handle(), SendingSide);
}

void TClosingConnection::ResetOnClose() {
  linger reset{1, 0};  // a close that lingers for no time sends a reset
  ::setsockopt(Socket.Handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
               sizeof reset);
}

bool TListeningSocket::Bind(int32_t port) {
  AllowRestartedServer(Handle());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(Handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool TListeningSocket::Listen(int backlog) {
  Listening = ::listen(Handle(), backlog) == 0;
  return Listening;
}

int32_t TListeningSocket::LocalPort() const {
  sockaddr_in address{};
  TAddressLength length = sizeof address;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}
