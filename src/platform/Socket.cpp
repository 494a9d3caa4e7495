#include "platform/Socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ClosingConnection.h"
#include "platform/Deadline.h"
#include "platform/Thread.h"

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

bool WouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Pieces handed to one send at most; a send takes what fits anyway.
constexpr size_t MaxPiecesPerSend = 8;

}  // namespace

size_t TConnectedSocket::Receive(char* buffer, size_t size, TClock::time_point deadline,
                                 bool& timedOut) {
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

void TConnectedSocket::EndSending() {
  ::shutdown(Handle(), SHUT_WR);
}

bool TClosingConnection::WaitForInputOrRoom() {
  // The socket counts as writable only once the kernel has sent every byte.
  int allSent = 1;
  ::setsockopt(Socket.Handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &allSent, sizeof allSent);
  pollfd entry{Socket.Handle(), static_cast<short>(POLLOUT | (InputEnded ? 0 : POLLIN)), 0};
  int ready = ::poll(&entry, 1, MillisecondsUntil(Deadline));
  // A hang-up or an error: the client has reset the connection, or it failed.
  return ready <= 0 || (entry.revents & (POLLHUP | POLLERR)) == 0;
}

TClosingConnection::TInput TClosingConnection::DropInput() {
  // Received bytes are dropped inside the kernel, without a copy. The call goes
  // to the kernel directly: the sanitizers' wrappers of recv take the dropped
  // bytes for bytes written through the null buffer, and two connections
  // dropping at once for a data race.
  constexpr size_t Most = 1 << 20;
  for (;;) {
    ssize_t dropped = ::syscall(SYS_recvfrom, Socket.Handle(), nullptr, Most,
                                MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    if (dropped > 0) return TInput::Dropped;
    if (dropped == 0) return TInput::Ended;
    if (errno == EINTR) continue;
    return WouldBlock() ? TInput::Nothing : TInput::Failed;
  }
}

bool TClosingConnection::IsAnswerTaken() {
  // The bytes the client has not acknowledged, or those not sent at all.
  int left = 0;
  return ::ioctl(Socket.Handle(), ClientSending ? SIOCOUTQ : SIOCOUTQNSD, &left) != 0 || left == 0;
}

void TClosingConnection::ResetOnClose() {
  linger reset{1, 0};  // a close that lingers for no time sends a reset
  ::setsockopt(Socket.Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

TListeningSocket TListeningSocket::Create() {
  return TListeningSocket(
      TSocketOwner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)));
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
  TSocketOwner client(::accept4(Handle(), nullptr, nullptr, SOCK_CLOEXEC));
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

TListeningSocket::TWake TListeningSocket::WaitForConnectionOr(const TEndSignal& signal,
                                                              bool watchSocket, int waitMs) const {
  pollfd sources[2] = {{signal.Handle(), POLLIN, 0}, {watchSocket ? Handle() : -1, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(sources, 2, waitMs);
  } while (ready < 0 && errno == EINTR);
  return {.Signalled = ready < 0 || sources[0].revents != 0,
          .ConnectionWaiting = ready < 0 || !watchSocket || sources[1].revents != 0};
}
