// Linux's own parts of the sockets: the accept, the main loop's wait, and the
// looks of a close at what the kernel still holds.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "SocketSystem.h"
#include "platform/ClosingConnection.h"
#include "platform/Deadline.h"
#include "platform/Thread.h"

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

TListeningSocket TListeningSocket::Create() {
  return TListeningSocket(
      TSocketOwner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)));
}

TConnectedSocket TListeningSocket::Accept(int waitMs) {
  if (!Listening || (waitMs != 0 && !WaitFor(Handle(), ReadableEvents, waitMs))) return {};
  // The accepted socket blocks: it does not take the listening socket's flag.
  TSocketOwner client(::accept4(Handle(), nullptr, nullptr, SOCK_CLOEXEC));
  AcceptStarved = !client.IsOpen() &&
                  (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  return TConnectedSocket(std::move(client));
}

TListeningSocket::TWake TListeningSocket::WaitForConnectionOr(const TEndSignal& signal,
                                                              bool watchSocket, int waitMs) const {
  pollfd sources[2] = {{signal.Handle(), POLLIN, 0}, {watchSocket ? Handle() : -1, POLLIN, 0}};
  int ready = PollSockets(sources, 2, waitMs);
  return {.Signalled = ready < 0 || sources[0].revents != 0,
          .ConnectionWaiting = ready < 0 || !watchSocket || sources[1].revents != 0};
}
