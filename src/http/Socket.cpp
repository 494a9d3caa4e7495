#include "http/Socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Pieces handed to one send at most; a send takes what fits anyway.
constexpr size_t MaxPiecesPerSend = 8;

}  // namespace

size_t TConnectedSocket::Receive(char* buffer, size_t size,
                                 std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  if (!IsOpen()) return 0;
  // The request has mostly arrived by the time it is read: receive first, and
  // wait only when there was nothing.
  for (;;) {
    ssize_t received = ::recv(Handle(), buffer, size, MSG_DONTWAIT);
    if (received >= 0) return static_cast<size_t>(received);
    if (errno == EINTR) continue;
    if (!WouldBlock()) return 0;
    int waitMs = MillisecondsUntil(deadline);
    if (waitMs == 0 || !WaitFor(Handle(), POLLIN, waitMs)) {
      timedOut = true;
      return 0;
    }
  }
}

size_t TConnectedSocket::Send(std::span<const std::string_view> pieces, int waitMs) {
  if (!IsOpen()) return 0;
  iovec vectors[MaxPiecesPerSend];
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = std::min(pieces.size(), MaxPiecesPerSend);
  for (size_t i = 0; i < message.msg_iovlen; ++i) {
    vectors[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  for (bool waited = false;;) {
    // A peer that has gone raises no SIGPIPE.
    ssize_t sent = ::sendmsg(Handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) return static_cast<size_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || !WouldBlock() || waited || !WaitFor(Handle(), POLLOUT, waitMs)) return 0;
    waited = true;
  }
}

bool TConnectedSocket::HasBytesWaiting() const {
  int waiting = 0;
  return IsOpen() && ::ioctl(Handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

bool TConnectedSocket::HasBytesUntaken() const {
  int queued = 0;
  return IsOpen() && ::ioctl(Handle(), SIOCOUTQ, &queued) == 0 && queued > 0;
}

void TConnectedSocket::CloseOnceTaken(std::chrono::steady_clock::time_point deadline) {
  if (!IsOpen()) return;
  ::shutdown(Handle(), SHUT_WR);
  // No event tells that the peer has taken every byte, and a peer that has
  // may keep its side open: look again at doubling intervals, from about a
  // round trip on the loopback up to a quarter of a second.
  auto look = std::chrono::milliseconds(1);
  char discard[4096];
  while (HasBytesUntaken()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      Abort();
      return;
    }
    bool timedOut = false;
    if (Receive(discard, sizeof discard, std::min(deadline, now + look), timedOut) == 0 &&
        !timedOut) {
      break;  // the peer closed, or the connection failed
    }
    look = std::min(look * 2, std::chrono::milliseconds(250));
  }
  Close();
}

void TConnectedSocket::CloseGracefully() {
  if (!IsOpen()) return;
  ::shutdown(Handle(), SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LingerTimeMs);
  char discard[4096];
  bool timedOut = false;
  for (size_t drained = 0; drained < LingerBytes;) {
    size_t received = Receive(discard, sizeof discard, deadline, timedOut);
    if (received == 0) break;
    drained += received;
  }
  Close();
}

void TConnectedSocket::Abort() {
  if (!IsOpen()) return;
  linger reset{1, 0};  // a close that lingers for no time sends a reset
  ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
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
