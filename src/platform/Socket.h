// A thin RAII layer over IPv4 TCP sockets: the listening socket and the
// connected sockets it accepts. Each is a value with one owner, which it moves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "NativeSocket.h"  // per platform: TNativeSocket, TSocketOwner, LongestListenQueue

// How the close of a connection ended.
enum class TCloseEnd {
  Taken,           // in order: every byte of the answer had gone out to the client
  ClientClosed,    // the client reset the connection, or it failed, first
  DeadlinePassed,  // reset: the client had not taken the answer by its deadline
  GivenUp,         // reset: the answer had been cut short before the close
  HandedOn,        // a lingerer took it over, to end it as the close would
  NotOpen,         // there was nothing to close
};

class TEndSignal;
class TLingerer;

// A connected TCP socket. No call on it waits longer than it is told: each
// waits in poll (WSAPoll on Windows) for its bound, whatever mode the system
// leaves the socket in (blocking on Linux, where every call asks not to block;
// non-blocking on Windows, set once at the accept). No option is set on it but
// the ones its close needs.
class TConnectedSocket {
 public:
  using TClock = std::chrono::steady_clock;

  TConnectedSocket() = default;
  explicit TConnectedSocket(TSocketOwner socket) : Owner(std::move(socket)) {}

  // Receives what has arrived; only when nothing has does it wait, until
  // deadline at most (a deadline that has passed only looks). The count of
  // bytes received, or 0 at the end: the peer closed, the receive failed, or
  // nothing came by the deadline (which sets timedOut).
  size_t Receive(char* buffer, size_t size, TClock::time_point deadline, bool& timedOut);

  // Pieces handed to one send at most; a send takes what fits anyway.
  static constexpr size_t MaxPiecesPerSend = 8;

  // Sends as much of the pieces, in order, as the socket takes, in one call;
  // only when it has no room does it wait, for waitMs at most, so that a client
  // that reads nothing cannot hold it. The count of bytes sent, or 0 on a
  // failure or after the wait.
  size_t Send(std::span<const std::string_view> pieces, int waitMs);

  // Ends the connection; the one way to, once it has carried a request. It
  // lingers until the client has taken the answer, until deadline at most
  // (the default has passed: no wait), and drops what the client sends
  // meanwhile: closing over unread request bytes would make the kernel reset
  // the connection, and the client could lose the answer it has not read yet.
  // The answer is taken once the kernel has sent every byte, which it does
  // only into the room the client's kernel offers: the rest of the way needs
  // nothing of the client. An answer still unsent at the deadline, or one
  // given up (cut short), ends in a reset instead, since an orderly close
  // would pass it off as whole; the kernel then drops what is left.
  // With a lingerer, where it would wait for the kernel to send the rest, it
  // hands the connection on to it when it takes it, and returns at once. The
  // steps on the way are the closing connection's (ClosingConnection.h).
  TCloseEnd Close(TClock::time_point deadline = {}, bool answerGivenUp = false,
                  TLingerer* lingerer = nullptr);

  // Ends the sending side: the client reads the end after the answer.
  void EndSending();

  bool IsOpen() const { return Owner.IsOpen(); }
  TNativeSocket Handle() const { return Owner.Get(); }

 private:
  TSocketOwner Owner;
};

// The socket a server listens on. On Linux, bind sets address reuse, so that a
// restarted server gets its port back at once; Windows does so without it,
// and no option is set there.
class TListeningSocket {
 public:
  TListeningSocket() = default;

  // A new TCP stream socket, not open when the system refuses one. It does not
  // block, so that once listening, an accept that finds no connection returns.
  static TListeningSocket Create();

  // Binds to the any-address at port, taken as a 16-bit number. A port that
  // another socket listens on is refused; one that only closed connections
  // of an earlier run still hold is not.
  bool Bind(int32_t port);
  bool Listen(int backlog);
  bool IsListening() const { return Listening && IsOpen(); }

  // Waits at most waitMs for a connection and accepts it; a socket that is not
  // open otherwise. With no wait, the accept itself looks: one system call, no
  // poll before it.
  TConnectedSocket Accept(int waitMs);

  // The last accept found a connection waiting but could not take it, for want
  // of descriptors or memory: the connection stays queued, and the socket stays
  // readable until something is freed.
  bool IsAcceptStarved() const { return AcceptStarved; }

  bool IsOpen() const { return Owner.IsOpen(); }
  TNativeSocket Handle() const { return Owner.Get(); }

  // The port the socket is bound to (tests bind port 0 and ask).
  int32_t LocalPort() const;

  // What a wait of the server's main loop found.
  struct TWake {
    bool Signalled;          // signal was set, or the wait failed
    bool ConnectionWaiting;  // a connection waits, or the socket was not watched
  };
  // Sleeps at most waitMs until signal is set or, where watchSocket, a
  // connection waits on this socket. What it could not watch, it reports as
  // found, so that the caller looks for itself.
  TWake WaitForConnectionOr(const TEndSignal& signal, bool watchSocket, int waitMs) const;

 private:
  explicit TListeningSocket(TSocketOwner socket) : Owner(std::move(socket)) {}

  TSocketOwner Owner;
  bool Listening = false;
  bool AcceptStarved = false;
};
