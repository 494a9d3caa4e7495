// The failures of the stream layer: the only exceptions of the program's own,
// each caught where a read or a write may fail. Others come only from the
// language and its library: std::bad_alloc when memory runs out (which the
// page's compression raises too when zlib finds none), which ends the process
// (Fatal.h), and std::system_error where a std::thread cannot start: the pipe
// output catches it, and the log's writer lets it end the process. The other
// threads start through TThread (Thread.h), which throws nothing.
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
