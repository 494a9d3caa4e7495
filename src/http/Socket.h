// A thin RAII layer over IPv4 TCP sockets: the listening socket and the
// connected sockets it accepts. Each is a value with one owner, which it moves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/FileDescriptor.h"

// A connected TCP socket. It blocks, and no option is set on it but the one
// that makes Abort reset the connection.
class TConnectedSocket {
 public:
  static constexpr int LingerTimeMs = 1000;
  static constexpr size_t LingerBytes = 64 * 1024;

  TConnectedSocket() = default;
  explicit TConnectedSocket(TFileDescriptor descriptor) : Descriptor(std::move(descriptor)) {}

  // Receives what has arrived; only when nothing has does it wait, until
  // deadline at most (a deadline that has passed only looks). The count of
  // bytes received, or 0 at the end: the peer closed, the receive failed, or
  // nothing came by the deadline (which sets timedOut).
  size_t Receive(char* buffer, size_t size, std::chrono::steady_clock::time_point deadline,
                 bool& timedOut);

  // Sends as much of the pieces, in order, as the socket takes, in one call;
  // only when it has no room does it wait, for waitMs at most, so that a client
  // that reads nothing cannot hold it. The count of bytes sent, or 0 on a
  // failure or after the wait.
  size_t Send(std::span<const std::string_view> pieces, int waitMs);

  // The peer has sent bytes that have not been read.
  bool HasBytesWaiting() const;

  // Bytes sent that the peer has not taken yet lie in the kernel's queue.
  bool HasBytesUntaken() const;

  // Ends the sending side, then reads and drops what the peer still sends, for
  // at most LingerTimeMs and LingerBytes, then closes. Closing at once with
  // unread request bytes would make the kernel reset the connection, and the
  // peer would lose the answer it has not read yet.
  void CloseGracefully();

  // Ends the sending side, then waits until deadline at most for the peer to
  // take every byte or to close in turn; what it sends meanwhile is dropped.
  // Closes then, with a reset where the peer has still not taken every byte
  // by the deadline. A peer that ended its side first gives no sign when it
  // has read the answer: its close is not waited for.
  void CloseOnceTaken(std::chrono::steady_clock::time_point deadline);

  // Resets the connection and closes: the peer learns that what it got was
  // cut short, and the kernel drops the bytes the peer has not taken.
  void Abort();

  void Close() { Descriptor.Close(); }
  bool IsOpen() const { return Descriptor.IsOpen(); }
  int Handle() const { return Descriptor.Get(); }

 private:
  TFileDescriptor Descriptor;
};

// The socket a server listens on. The only option set is address reuse on bind.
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

  bool IsOpen() const { return Descriptor.IsOpen(); }
  int Handle() const { return Descriptor.Get(); }

  // The port the socket is bound to (tests bind port 0 and ask).
  int32_t LocalPort() const;

 private:
  explicit TListeningSocket(TFileDescriptor descriptor) : Descriptor(std::move(descriptor)) {}

  TFileDescriptor Descriptor;
  bool Listening = false;
  bool AcceptStarved = false;
};
