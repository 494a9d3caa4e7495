// The test client's system calls on Linux.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "TestSupport.h"

TTestClient::TTestClient(int port, int receiveBuffer)
    : Descriptor(::socket(AF_INET, SOCK_STREAM, 0)) {
  timeval sendLimit{.tv_sec = HangLimit.count(), .tv_usec = 0};
  ::setsockopt(Handle(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  // Set before connect, because the handshake fixes the window scale that the buffer size calls
  // for.
  if (receiveBuffer > 0) {
    ::setsockopt(Handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection leaves the descriptor closed and reports nothing here.
  if (::connect(Descriptor.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Descriptor.Close();
  }
}

void TTestClient::Send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // send may take only a part, so the loop goes on from what it took. MSG_NOSIGNAL turns a write
    // to a closed connection into EPIPE, where SIGPIPE would end the whole test process.
    ssize_t n = ::send(Handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // On a blocking socket these errors mean that SO_SNDTIMEO ran out. Other errors end the
    // sending silently, since a test may expect the server to hang up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ADD_FAILURE() << "the server took no more of the request within HangLimit";
    }
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Ends only the client's direction: the server sees the end of the stream, and its answer can
// still be read.
void TTestClient::ShutdownSend() {
  ::shutdown(Handle(), SHUT_WR);
}

bool TTestClient::WaitUntilTaken() {
  // No event tells that the peer has acknowledged the bytes.
  bool known = true;
  bool taken = WaitUntil([&] {
    int untaken = 0;
    // SIOCOUTQ counts the bytes not yet acknowledged, both sent and still queued. If the call
    // fails, the wait ends at once and the result is false.
    known = ::ioctl(Handle(), SIOCOUTQ, &untaken) == 0;
    return !known || untaken == 0;
  });
  return taken && known;
}

void TTestClient::Abort() {
  // Lingering for zero seconds makes the close send a reset and drop unsent bytes, instead of
  // ending the stream in order.
  linger reset{1, 0};
  ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Descriptor.Close();
}

std::string TTestClient::Read(size_t most, std::chrono::milliseconds timeout) {
  pollfd entry{Handle(), POLLIN, 0};
  // A negative timeout would make poll wait without end, so it never gets there. A poll that fails
  // counts as timed out too.
  if (timeout.count() <= 0 || ::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
    LastEnd = TEnd::TimedOut;
    return {};
  }
  std::string bytes(most, '\0');
  ssize_t n = ::recv(Handle(), bytes.data(), most, 0);
  if (n <= 0) {
    LastEnd = n == 0 ? TEnd::Closed : errno == ECONNRESET ? TEnd::Reset : TEnd::Failed;
    return {};
  }
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

bool TTestClient::IsReset() const {
  // A reset closes the socket at once; the server's orderly end leaves it
  // waiting for the client's own close.
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(Handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE;
}

bool TTestClient::IsResetOnSend(const std::string& bytes, int timeoutMs) {
  Send(bytes);
  // After the end of the stream the socket stays readable: no event tells.
  return WaitUntil(
      [this] {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(Handle(), SOL_SOCKET, SO_ERROR, &error, &size);
        // Reading SO_ERROR also clears it, so the look that finds the error has to be the last
        // one.
        return error == ECONNRESET || error == EPIPE;
      },
      std::chrono::milliseconds(timeoutMs));
}
