// Fuzzes the request reader: the input bytes are what a client sends on one
// connection. They go through a real socket pair, whole and followed at once by
// the end of the stream, so no read ever waits for the request deadline. The
// session then reads the request and is asked what the request handler asks.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "http/Session.h"
#include "platform/Socket.h"

namespace {

// Writes all of data to the descriptor; false when the socket refuses it.
bool WriteAll(int descriptor, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(descriptor, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  // The client's end: everything it sends, then the end of its stream. It stays
  // open until the session has closed, so that the answer has somewhere to go.
  TFileDescriptor client(ends[0]);
  if (!WriteAll(ends[0], data, size) || ::shutdown(ends[0], SHUT_WR) != 0) std::abort();

  TSession session;
  session.Connection = TConnection::Create(TConnectedSocket(TFileDescriptor(ends[1])));
  bool read = session.ReadIncData() != 0;
  // The look-ups also run on what an unreadable request left behind.
  session.GetHeader(u"method");
  session.GetHeader(u"content-length");
  TText url = session.GetHeader(u"url");
  session.GetPost(u"form_name");
  session.GetPost(u"song_id");
  if (read) session.SendLine(url);
  session.Connection->Close();
  return 0;
}
