#include "http/Socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// Polls one descriptor for events, at most waitMs; true when one came.
bool WaitFor(int descriptor, short events, int waitMs) {
  if (descriptor < 0) return false;
  pollfd entry{descriptor, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return -1;  // no deadline
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

bool TConnectedSocket::WaitReadable(std::chrono::steady_clock::time_point deadline) const {
  return WaitFor(Handle(), POLLIN, MillisecondsUntil(deadline));
}

bool TConnectedSocket::IsConnected() {
  if (!IsOpen()) return false;
  if (!WaitFor(Handle(), POLLIN, 0)) return true;
  int waiting = 0;
  if (::ioctl(Handle(), FIONREAD, &waiting) == 0 && waiting > 0) return true;
  Close();
  return false;
}

size_t TConnectedSocket::Receive(char* buffer, size_t size) {
  if (!IsOpen()) return 0;
  ssize_t received;
  do {
    received = ::recv(Handle(), buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  return received > 0 ? static_cast<size_t>(received) : 0;
}

size_t TConnectedSocket::Send(const char* bytes, size_t size, int waitMs) {
  if (!WaitFor(Handle(), POLLOUT, waitMs)) return 0;
  ssize_t sent;
  do {
    // A peer that has gone raises no SIGPIPE; room was there, so this does not block.
    sent = ::send(Handle(), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent > 0 ? static_cast<size_t>(sent) : 0;
}

void TConnectedSocket::CloseGracefully() {
  if (!IsOpen()) return;
  ::shutdown(Handle(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LingerTimeMs);
  char discard[4096];
  for (size_t drained = 0; drained < LingerBytes;) {
    if (!WaitReadable(deadline)) break;
    size_t received = Receive(discard, sizeof discard);
    if (received == 0) break;
    drained += received;
  }
  Close();
}

TListeningSocket TListeningSocket::Create() {
  return TListeningSocket(
      TFileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)));
}

bool TListeningSocket::Bind(int32_t port) {
  // The server closes its connections first, so they linger in TIME_WAIT for a
  // minute after it stops. Without this option Linux would refuse the port to
  // a restarted server all that time; with it, the port is still refused while
  // another server listens on it.
  int reuse = 1;
  ::setsockopt(Handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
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

TConnectedSocket TListeningSocket::Accept(int waitMs) {
  if (!Listening || (waitMs != 0 && !WaitFor(Handle(), POLLIN, waitMs))) return {};
  // The accepted socket blocks: it does not take the listening socket's flag.
  TFileDescriptor client(::accept4(Handle(), nullptr, nullptr, SOCK_CLOEXEC));
  AcceptStarved = !client.IsOpen() &&
                  (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  return TConnectedSocket(std::move(client));
}

int32_t TListeningSocket::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}
