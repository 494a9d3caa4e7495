// A thin RAII layer over IPv4 TCP sockets: the listening socket and the
// connected sockets it accepts. Each is a value with one owner, which it moves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "http/FileDescriptor.h"

// A connected TCP socket. It blocks, and no option is set on it.
class TConnectedSocket {
 public:
  static constexpr int LingerTimeMs = 1000;
  static constexpr size_t LingerBytes = 64 * 1024;

  TConnectedSocket() = default;
  explicit TConnectedSocket(TFileDescriptor descriptor) : Descriptor(std::move(descriptor)) {}

  // Waits until deadline at most for the socket to become readable.
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) const;

  // False once closed. Otherwise polls without waiting: not readable, or
  // readable with bytes waiting, is connected; readable with nothing waiting
  // means the peer has gone, and the socket is closed.
  bool IsConnected();

  // A failed receive or send reports the end of the stream: 0. A send waits at
  // most waitMs for room, so that a client that reads nothing cannot hold it.
  size_t Receive(char* buffer, size_t size);
  size_t Send(const char* bytes, size_t size, int waitMs);

  // Ends the sending side, then reads and drops what the peer still sends, for
  // at most LingerTimeMs and LingerBytes, then closes. Closing at once with
  // unread request bytes would make the kernel reset the connection, and the
  // peer would lose the answer it has not read yet.
  void CloseGracefully();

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
