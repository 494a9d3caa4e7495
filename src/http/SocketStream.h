// A byte stream over a connected socket, with a read buffer and a write buffer
// of its own, so that a request is read and a page sent in a few system calls.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "http/Socket.h"
#include "text/Text.h"

class TSocketStream {
 public:
  TSocketStream(std::shared_ptr<TTcpSocket> socket, bool autoClose);
  ~TSocketStream() { Close(); }
  TSocketStream(const TSocketStream&) = delete;
  TSocketStream& operator=(const TSocketStream&) = delete;

  // Takes bytes up to an LF or a NUL, which is consumed and dropped; every CR is
  // dropped. The end of the stream is no error: the line is what came before it,
  // and every later line is empty. Each byte becomes the character with its code.
  TText ReadLine();

  // The next byte; raises TReadError when there is none.
  unsigned char ReadByte();

  // Queues the line's bytes (the low 8 bits of each character) and CR LF. The
  // queue goes out when it is full and at Close. False once a send has failed.
  bool WriteLine(TTextView text);

  // Copies count bytes from file in chunks of at most chunkSize: a short read of
  // the file raises TReadError, a send that takes nothing raises TWriteError.
  void CopyFrom(std::FILE* file, long long count, size_t chunkSize);

  // Sends what is queued; with auto-close, also closes the socket. Afterwards the
  // stream is detached from the socket, and a second Close does nothing.
  void Close();

 private:
  bool Fill();
  bool SendAll(const char* bytes, size_t size);
  void Flush();

  static constexpr size_t WriteBufferSize = 64 * 1024;

  std::shared_ptr<TTcpSocket> Socket;
  bool AutoClose;
  bool Ended = false;      // the peer closed, or a receive failed
  bool SendFailed = false;
  std::array<char, 4096> ReadBuffer;
  size_t ReadPosition = 0;
  size_t ReadEnd = 0;
  std::string WriteBuffer;
};
