// Windows' own parts of the sockets: Winsock's start, the accept, the main
// loop's wait, and the looks of a close at the system's table of connections.
// Each socket is made non-blocking once, and a call that finds no data or no
// room waits in WSAPoll, as Linux's calls wait in poll.
#include <winsock2.h>
#include <ws2tcpip.h>
// After <winsock2.h>, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "SocketSystem.h"  // per system
#include "platform/ClosingConnection.h"
#include "platform/Deadline.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

static_assert(std::is_same_v<TNativeSocket, SOCKET>);
static_assert(NoSocket == INVALID_SOCKET);
static_assert(LongestListenQueue == SOMAXCONN);

namespace {

// Winsock must be started before the first socket and ended after the last:
// this object starts it before the program's own start-up, since every
// program that holds a socket links this file, and ends it at the exit. A
// failed start shows as sockets that cannot be created.
class TSocketLayer {
 public:
  TSocketLayer() {
    WSADATA data;
    Started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~TSocketLayer() {
    if (Started) ::WSACleanup();
  }
  TSocketLayer(const TSocketLayer&) = delete;
  TSocketLayer& operator=(const TSocketLayer&) = delete;

 private:
  bool Started;
};
const TSocketLayer SocketLayer;

bool MakeNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Windows tells nothing of the client's acknowledgements that Wine offers too
// (SIO_TCP_INFO is missing there), so the close looks again after this long.
constexpr int CloseRecheckMs = 20;

// The system's table of TCP connections, read at most once per
// CloseRecheckMs for all the closes that look at it: a read costs Wine 14 ms
// in another process, which serves one read at a time. (GetTcpTable2 would
// name each connection's process too, which costs Wine a search of every
// process: 20 times slower.)
class TConnectionTable {
 public:
  // The state of the connection from local to remote; none when it is not in
  // the table or the table cannot be read. A state in a table read up to
  // CloseRecheckMs ago is one the connection has had, and its states only
  // move on; a connection missing from such a table may be newer than it,
  // so only a table read now tells that it has gone.
  std::optional<DWORD> StateOf(const sockaddr_in& local, const sockaddr_in& remote) {
    std::lock_guard lock(Mutex);
    if (IsRecent()) {
      if (std::optional<DWORD> state = Find(local, remote)) return state;
    }
    if (!Read()) return std::nullopt;
    return Find(local, remote);
  }

 private:
  bool IsRecent() const {
    return std::chrono::steady_clock::now() - ReadAt < std::chrono::milliseconds(CloseRecheckMs);
  }

  // Reads the table anew; false when it cannot be read.
  bool Read() {
    ULONG size = static_cast<ULONG>(Bytes.size());
    ULONG result;
    while ((result = ::GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(Bytes.data()), &size, FALSE)) ==
           ERROR_INSUFFICIENT_BUFFER) {
      Bytes.resize(size);
    }
    ReadAt = std::chrono::steady_clock::now();
    Rows = {};
    if (result != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(Bytes.data());
    Rows = std::span(table->table, table->dwNumEntries);
    return true;
  }

  std::optional<DWORD> Find(const sockaddr_in& local, const sockaddr_in& remote) const {
    for (const MIB_TCPROW& row : Rows) {
      // Only the low 16 bits of a port are defined.
      if (row.dwLocalAddr == local.sin_addr.s_addr &&
          (row.dwLocalPort & 0xffff) == local.sin_port &&
          row.dwRemoteAddr == remote.sin_addr.s_addr &&
          (row.dwRemotePort & 0xffff) == remote.sin_port) {
        return row.dwState;
      }
    }
    return std::nullopt;
  }

  std::mutex Mutex;
  std::vector<char> Bytes;  // guarded by Mutex, as the two below
  std::span<const MIB_TCPROW> Rows;
  std::chrono::steady_clock::time_point ReadAt;
};
TConnectionTable ConnectionTable;

// Whether the client has acknowledged the end of the sending side, and so
// every byte before it: the connection has passed FIN_WAIT_1 (or CLOSING,
// LAST_ACK), or has left the system's table. A table that cannot be read
// counts as acknowledged, as a close that does not linger would take it.
bool IsEndAcknowledged(SOCKET socket) {
  sockaddr_in local{}, remote{};
  int size = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) return true;
  size = sizeof remote;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &size) != 0) return true;
  std::optional<DWORD> state = ConnectionTable.StateOf(local, remote);
  return !state || *state == MIB_TCP_STATE_FIN_WAIT2 || *state == MIB_TCP_STATE_TIME_WAIT ||
         *state == MIB_TCP_STATE_CLOSED || *state == MIB_TCP_STATE_DELETE_TCB;
}

}  // namespace

void TSocketTraits::Close(TNativeSocket socket) {
  ::closesocket(socket);
}

bool TClosingConnection::WaitForInputOrRoom() {
  // No event tells that the client has acknowledged the answer: the wait ends
  // after a short while at the latest, and the next step tells. A client that
  // resets shows in that step too.
  int waitMs = MillisecondsUntil(Deadline);
  waitMs = waitMs < 0 ? CloseRecheckMs : std::min(waitMs, CloseRecheckMs);
  // Once the client has ended its side, its socket is readable for good.
  if (InputEnded) {
    ::Sleep(static_cast<DWORD>(waitMs));
  } else {
    WaitFor(Socket.Handle(), POLLRDNORM, waitMs);
  }
  return true;
}

TClosingConnection::TInput TClosingConnection::DropInput() {
  // Windows cannot drop received bytes without a copy: they go through a
  // scrap buffer, up to as much per look as Linux drops.
  constexpr int Chunk = 16 * 1024, Most = 1 << 20;
  char scrap[Chunk];
  TInput input = TInput::Nothing;
  for (int dropped = 0; dropped < Most;) {
    int received = ::recv(Socket.Handle(), scrap, Chunk, 0);
    if (received == 0) return input == TInput::Nothing ? TInput::Ended : input;
    if (received < 0) return WouldBlock() ? input : TInput::Failed;
    input = TInput::Dropped;
    dropped += received;
  }
  return input;
}

bool TClosingConnection::IsAnswerTaken() {
  // The end of the sending side goes out after the answer: once the client
  // has acknowledged it, the client has every byte, whether it still sends or
  // not. This stands in for the unsent and unacknowledged counts that Windows
  // has no twin of under Wine.
  EndSending();
  return IsEndAcknowledged(Socket.Handle());
}

TListeningSocket TListeningSocket::Create() {
  TSocketOwner socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.IsOpen() && !MakeNonBlocking(socket.Get())) socket.Close();
  return TListeningSocket(std::move(socket));
}

TConnectedSocket TListeningSocket::Accept(int waitMs) {
  if (!Listening || (waitMs != 0 && !WaitFor(Handle(), ReadableEvents, waitMs))) return {};
  TSocketOwner client(::accept(Handle(), nullptr, nullptr));
  AcceptStarved =
      !client.IsOpen() && (::WSAGetLastError() == WSAEMFILE || ::WSAGetLastError() == WSAENOBUFS);
  // It takes the listening socket's mode; made sure of, since every call on it
  // counts on not blocking.
  if (client.IsOpen() && !MakeNonBlocking(client.Get())) client.Close();
  return TConnectedSocket(std::move(client));
}

TListeningSocket::TWake TListeningSocket::WaitForConnectionOr(const TEndSignal& signal,
                                                              bool watchSocket, int waitMs) const {
  WSAPOLLFD sources[2];
  ULONG count = 0;
  if (signal.IsOpen()) sources[count++] = {signal.Handle(), POLLRDNORM, 0};
  if (watchSocket) sources[count++] = {Handle(), POLLRDNORM, 0};
  // WSAPoll refuses an empty set at once: with nothing to watch, the wait is
  // for the time alone.
  if (count == 0) {
    ::Sleep(waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
    return {.Signalled = true, .ConnectionWaiting = true};
  }
  int ready = ::WSAPoll(sources, count, waitMs);
  bool signalled = signal.IsOpen() && sources[0].revents != 0;
  bool waiting = watchSocket && sources[count - 1].revents != 0;
  return {.Signalled = ready < 0 || signalled,
          .ConnectionWaiting = ready < 0 || !watchSocket || waiting};
}
