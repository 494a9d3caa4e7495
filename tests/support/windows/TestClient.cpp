// The test client's system calls on Windows. Its socket blocks; the waits
// for an answer are WSAPoll's. The platform library, which every test links,
// starts Winsock.

// SIO_TCP_INFO: Windows 10 1703 and later.
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which they need.
#include <iphlpapi.h>
#include <mstcpip.h>

#include <climits>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

// The state of the client socket's connection in the system's table of TCP
// connections; 0 when it is not there (a reset removes it at once). Its local
// port, which the system picked for it alone, names it: the peer's address is
// gone once the connection has ended.
DWORD ConnectionState(SOCKET socket) {
  sockaddr_in local{};
  int size = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  std::vector<char> table;
  ULONG tableSize = 0;
  ULONG result;
  do {
    table.resize(tableSize);
    result = ::GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(table.data()), &tableSize, FALSE);
  } while (result == ERROR_INSUFFICIENT_BUFFER);
  if (result != NO_ERROR) return 0;
  const auto* connections = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
  for (DWORD i = 0; i < connections->dwNumEntries; ++i) {
    const MIB_TCPROW& row = connections->table[i];
    if (row.dwLocalAddr == local.sin_addr.s_addr && (row.dwLocalPort & 0xffff) == local.sin_port) {
      return row.dwState;
    }
  }
  return 0;
}

}  // namespace

TTestClient::TTestClient(int port, int receiveBuffer)
    : Descriptor(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
  DWORD sendLimitMs = static_cast<DWORD>(HangLimit.count() * 1000);
  ::setsockopt(Handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendLimitMs),
               sizeof sendLimitMs);
  if (receiveBuffer > 0) {
    ::setsockopt(Handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                 sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Descriptor.Close();
  }
}

void TTestClient::Send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    int most = static_cast<int>(std::min<size_t>(bytes.size() - sent, INT_MAX));
    int n = ::send(Handle(), bytes.data() + sent, most, 0);
    if (n < 0 && ::WSAGetLastError() == WSAETIMEDOUT) {
      ADD_FAILURE() << "the server took no more of the request within HangLimit";
    }
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void TTestClient::ShutdownSend() {
  ::shutdown(Handle(), SD_SEND);
}

bool TTestClient::WaitUntilTaken() {
  // Windows counts the bytes in flight (SIO_TCP_INFO, from Windows 10 1703)
  // but not those still queued; a send that returned has handed them all to
  // the system, which has sent them once nothing is in flight and the window
  // is open. Wine has no SIO_TCP_INFO: there the wait fails at once.
  // No event tells that the peer has acknowledged the bytes.
  bool known = true;
  bool taken = WaitUntil([&] {
    DWORD version = 0, returned = 0;
    TCP_INFO_v0 info{};
    known = ::WSAIoctl(Handle(), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                       &returned, nullptr, nullptr) == 0;
    return !known || (info.BytesInFlight == 0 && info.SndWnd > 0);
  });
  return taken && known;
}

void TTestClient::Abort() {
  linger reset{1, 0};
  ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
               sizeof reset);
  Descriptor.Close();
}

std::string TTestClient::Read(size_t most, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{Handle(), POLLRDNORM, 0};
  if (timeout.count() <= 0 || ::WSAPoll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
    LastEnd = TEnd::TimedOut;
    return {};
  }
  std::string bytes(most, '\0');
  int n = ::recv(Handle(), bytes.data(), static_cast<int>(std::min<size_t>(most, INT_MAX)), 0);
  if (n < 0) {
    LastEnd = ::WSAGetLastError() == WSAECONNRESET ? TEnd::Reset : TEnd::Failed;
    return {};
  }
  // Wine reports a reset as the end of the stream: the table tells them apart.
  if (n == 0) {
    LastEnd = IsReset() ? TEnd::Reset : TEnd::Closed;
    return {};
  }
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

bool TTestClient::IsReset() const {
  // A connection that still has its peer has not been reset. One that has
  // none was reset, which takes it out of the system's table at once, or has
  // ended on both sides, which leaves it there (TIME_WAIT). The table costs
  // Wine 14 ms a read, in a process that serves one read at a time: it is
  // read only when the peer has gone.
  sockaddr_in remote{};
  int size = sizeof remote;
  if (::getpeername(Handle(), reinterpret_cast<sockaddr*>(&remote), &size) == 0) return false;
  DWORD state = ConnectionState(Handle());
  return state == 0 || state == MIB_TCP_STATE_CLOSED;
}

bool TTestClient::IsResetOnSend(const std::string& bytes, int timeoutMs) {
  Send(bytes);
  // After the end of the stream the socket stays readable: no event tells.
  return WaitUntil([this] { return IsReset(); }, std::chrono::milliseconds(timeoutMs));
}
