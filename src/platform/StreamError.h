// The failures of the stream layer: the only exceptions this program raises.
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
