// The failures of the stream layer: the only exceptions of the program's own,
// each caught where a read or a write may fail. Others come only from what
// the language and the libraries raise when memory runs out (std::bad_alloc,
// which the page's compression raises too when zlib finds none), and end the
// process (Fatal.h).
#pragma once

#include <stdexcept>

// A byte-level read or a block write on a stream failed, or standard output
// refused a log line.
class TStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A byte read found no byte: the peer closed, or the receive failed.
class TReadError : public TStreamError {
 public:
  TReadError() : TStreamError("Stream read error") {}
};

// A block write could not hand its bytes to the socket.
class TWriteError : public TStreamError {
 public:
  TWriteError() : TStreamError("Stream write error") {}
};
