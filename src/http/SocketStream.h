// A byte stream over a connected socket, with a read buffer and a write buffer
// of its own, so that a request is read and a page sent in a few system calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "http/Socket.h"
#include "text/Text.h"

class TSocketStream {
 public:
  using TClock = std::chrono::steady_clock;

  // A stream over socket, which must outlive it. Reads end at readDeadline:
  // what has not arrived by then never counts.
  TSocketStream(TConnectedSocket& socket, bool autoClose,
                TClock::time_point readDeadline = TClock::time_point::max());
  ~TSocketStream() { Close(); }
  TSocketStream(const TSocketStream&) = delete;
  TSocketStream& operator=(const TSocketStream&) = delete;

  // The connected check, before the first read: false once closed, and when
  // the peer has gone (it closed, or the connection failed) without sending,
  // which closes the socket. It looks without waiting and keeps what has
  // arrived for the reads, so that it costs no system call of its own.
  bool IsConnected();

  // Every read fails the one way, by raising TReadError: when the client breaks
  // a bound (the read deadline passed, or a line is longer than MaxLineLength),
  // and from then on; and when a byte read finds no byte.

  // Takes bytes up to an LF or a NUL, which is consumed and dropped; every CR is
  // dropped. The end of the stream is no failure: the line is what came before
  // it, and every later line is empty. Each byte becomes the character with its
  // code.
  TText ReadLine();

  // The next byte.
  unsigned char ReadByte();

  // Queues bytes as they are; the queue goes out when it is full and at Close.
  // A block at least as large as the queue goes out at once, after what is
  // queued, without being copied into the queue. False once a send has failed.
  bool WriteBytes(std::string_view bytes);

  // Sends what is queued, then pieces, at once and without copying them, in as
  // few system calls as the socket's room allows. False once a send has failed.
  bool SendBytes(std::initializer_list<std::string_view> pieces);

  // Copies count bytes from file in chunks of at most chunkSize, or fewer when
  // the file gives out first; a send that takes nothing raises TWriteError.
  void CopyFrom(std::FILE* file, long long count, size_t chunkSize);

  // Sends what is queued; with auto-close, also closes the socket, lingering
  // when request bytes were left unread. Afterwards the stream is detached from
  // the socket, and a second Close does nothing.
  void Close();

 private:
  // The client broke a bound: the stream has ended, and what was read is no
  // request. Raises TReadError.
  [[noreturn]] void Break();
  bool Fill();
  bool SendAll(std::span<std::string_view> pieces);
  bool SendAll(const char* bytes, size_t size);
  void Flush();

  static constexpr size_t WriteBufferSize = 64 * 1024;
  static constexpr size_t MaxSendPieces = 4;  // SendBytes sends more in turns

  TConnectedSocket* Socket;  // none once closed
  bool AutoClose;
  TClock::time_point ReadDeadline;
  bool Ended = false;   // the peer closed, or a receive failed
  bool Broken = false;  // see Break
  bool SendFailed = false;
  std::array<char, 4096> ReadBuffer;
  size_t ReadPosition = 0;
  size_t ReadEnd = 0;
  std::string WriteBuffer;
};
