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

#include "http/Limits.h"
#include "platform/Socket.h"
#include "text/Text.h"

class TSocketStream {
 public:
  using TClock = std::chrono::steady_clock;

  // A stream over socket, which must outlive it. The deadlines, all in one
  // place: what has not arrived by readDeadline never counts; the answer must
  // be out within answerTime of its first send; and each send waits at most
  // SendTimeoutMs for room. The client must also have taken the answer by its
  // deadline: the close waits for that where needed.
  TSocketStream(TConnectedSocket& socket, bool autoClose,
                TClock::time_point readDeadline = TClock::time_point::max(),
                TClock::duration answerTime = std::chrono::milliseconds(AnswerTimeMs));
  ~TSocketStream() { Close(); }
  TSocketStream(const TSocketStream&) = delete;
  TSocketStream& operator=(const TSocketStream&) = delete;

  // The connected check, before the first read: false once closed, and when
  // the peer has gone (it closed, or the connection failed) without sending,
  // which closes the socket. It looks without waiting and keeps what has
  // arrived for the reads, so that it costs no system call of its own.
  bool IsConnected();

  // Every read fails the one way, by raising TReadError: when the client breaks
  // a bound (the read deadline passed, or a line is longer than allowed), and
  // from then on; and when a byte read finds no byte.

  // Takes bytes up to an LF or a NUL, which is consumed and dropped; every CR is
  // dropped, and the line may keep maxLength bytes. The end of the stream is no
  // failure: the line is what came before it, and every later line is empty.
  // Each byte becomes the character with its code; the text has no spare room.
  TText ReadLine(size_t maxLength = MaxLineLength);

  // The next byte.
  unsigned char ReadByte();

  // Queues bytes as they are; the queue goes out when it is full and at Close.
  // Bytes that do not fit go out at once with the queue, without being copied
  // into it. False once the answer has been given up.
  bool WriteBytes(std::string_view bytes);

  // Sends what is queued, then pieces, at once and without copying them, in as
  // few system calls as the socket's room allows. False once the answer has
  // been given up.
  bool SendBytes(std::initializer_list<std::string_view> pieces);

  // Copies count bytes from file in chunks of at most chunkSize, or fewer when
  // the file gives out first; a chunk that cannot go out raises TWriteError.
  void CopyFrom(std::FILE* file, long long count, size_t chunkSize);

  // Sends what is queued; with auto-close, also closes the socket, lingering
  // until the client has taken the answer or the answer's deadline has passed
  // (see TConnectedSocket::Close). Afterwards the stream is detached from the
  // socket, and a second Close does nothing.
  void Close();

  // The close hands the connection on to the lingerer, which must outlive the
  // stream, where it would wait for the kernel to send the rest.
  void LingerWith(TLingerer& lingerer) { Lingerer = &lingerer; }

 private:
  // Where the stream stands. It only ever moves down this list, and the state
  // alone decides what reads, sends and the close do.
  enum class TState {
    Open,     // reads receive, sends send
    Ended,    // the peer ended its side, or a receive failed: reads find the
              // end, the answer still goes out
    Broken,   // the client broke a bound: reads raise, and what was read is
              // no request, so nothing answers it
    GivenUp,  // a send failed or the answer's time ran out: nothing more goes
              // out, and the close resets the connection
    Closed,   // detached from the socket
  };

  // Raises TReadError for good.
  [[noreturn]] void Break();
  // True when a byte waits in ReadBuffer; false at the end of the stream.
  bool Fill();
  bool IsSending() const { return State < TState::Broken; }
  // Sends the pieces in order within the deadlines, or gives the answer up.
  bool SendAll(std::span<std::string_view> pieces);
  // How long the next send may wait for room: 0 once the answer's time is up.
  int SendWaitMs();

  static constexpr size_t WriteBufferSize = 64 * 1024;
  static constexpr size_t MaxSendPieces = 5;  // the queue and four pieces; more go in turns

  TConnectedSocket& Socket;
  bool AutoClose;
  TState State = TState::Open;
  TClock::time_point ReadDeadline;
  TClock::duration AnswerTime;
  TClock::time_point AnswerDeadline = TClock::time_point::max();  // set by the first send
  TLingerer* Lingerer = nullptr;
  std::array<char, 4096> ReadBuffer;
  size_t ReadPosition = 0;
  size_t ReadEnd = 0;
  std::string LineBytes;  // the line being read; kept, so that a line costs one allocation
  std::string WriteBuffer;
};
