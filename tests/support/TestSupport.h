// What the tests share: a log sink that records lines (LogCapture.h), a plain
// client for a server or a session, and the server's main loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "http/AnswerHead.h"
#include "http/WebServer.h"
#include "platform/Log.h"
#include "platform/Socket.h"
#include "text/Text.h"

// A blocking client: connected to a server, or to a session, on loopback.
class TTestClient {
 public:
  // With receiveBuffer, the socket's receive buffer is set that small before the
  // connect, so that the window it offers the server stays that small too.
  explicit TTestClient(int port, int receiveBuffer = 0);
  // The client end of a loopback connection; serverEnd gets the server's end,
  // which the close of a connection needs to be TCP.
  static TTestClient Paired(TConnectedSocket& serverEnd, int receiveBuffer = 0);

  // How a read to the end came to its end.
  enum class TEnd {
    Closed,    // the server ended its side in order (FIN)
    Reset,     // the connection was reset (RST)
    TimedOut,  // nothing more came in time
    Failed,    // the receive failed otherwise
  };

  bool IsConnected() const { return Descriptor.IsOpen(); }
  TNativeSocket Handle() const { return Descriptor.Get(); }
  // Sends all of bytes; a send that finds no room for HangLimit fails the
  // test, and the rest is not sent.
  void Send(const std::string& bytes);
  void ShutdownSend();
  // Closes with a reset, as a client that gives up does.
  void Abort();
  // Waits until the server's kernel has acknowledged every byte sent; false
  // when it has not within HangLimit, or where the system cannot tell (Wine).
  bool WaitUntilTaken();
  // Everything until the server closes; reading stops after timeout.
  std::string ReadAll(std::chrono::milliseconds timeout = HangLimit);
  // At most most bytes, as soon as some have come; empty at the end, after
  // timeout, or on a failure, which End() then names.
  std::string Read(size_t most, std::chrono::milliseconds timeout = HangLimit);
  // How the last ReadAll or Read ended.
  TEnd End() const { return LastEnd; }
  // The server has reset the connection, even where bytes it sent before the
  // reset still wait to be read.
  bool IsReset() const;
  // Sends bytes and tells whether the server answers them with a reset within
  // timeoutMs: what a socket the server has closed does, where one it still
  // holds open takes them.
  bool IsResetOnSend(const std::string& bytes, int timeoutMs);

 private:
  TSocketOwner Descriptor;
  TEnd LastEnd = TEnd::TimedOut;
};

// Name the ends in test failures.
void PrintTo(TTestClient::TEnd end, std::ostream* out);
void PrintTo(TCloseEnd end, std::ostream* out);

// Connects, sends request, and returns the whole answer.
std::string Exchange(int port, const std::string& request);

// The head that opens the answer to a request of version HTTP/1.0 or HTTP/1.1:
// with the content length when the answer was known whole as it started (the
// page), without when it was written line by line; a page chosen by the
// request's Accept-Encoding names its coding and says it varies by it.
std::string AnswerHead(const std::string& version,
                       std::optional<size_t> contentLength = std::nullopt,
                       TBodyCoding coding = TBodyCoding::Fixed);

// A GET head whose request line and header lines hold length characters
// together, each line within MaxLineLength; the empty line ends it. A length
// that no such head has (shorter than the request line, or with 1 or 2
// characters past it) throws std::invalid_argument.
std::string HeadOfLength(size_t length);

// Runs passes of the server's main loop on a thread of its own while it lives,
// as start-up does.
class TServerLoop {
 public:
  explicit TServerLoop(TWebServer& server);

 private:
  std::jthread Thread;
};

// Runs passes of the main loop until done() holds; false when it does not
// within HangLimit.
bool PumpUntil(TWebServer& server, const std::function<bool()>& done);
