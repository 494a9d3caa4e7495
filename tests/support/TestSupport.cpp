/*
 * Gives the server tests a loopback client, the answer and request heads they compare or send, and
 * two ways to run the server's main loop. TServerLoop runs passes on its own thread beside a
 * blocking client such as Exchange; PumpUntil runs them until a condition holds.
 */
#include "TestSupport.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A pass ends at the latest after its wait, so a loop sees a stop soon.
constexpr int PassWaitMs = 20;

}  // namespace

TTestClient TTestClient::Paired(TConnectedSocket& serverEnd, int receiveBuffer) {
  TListeningSocket listener = TListeningSocket::Create();
  listener.Bind(0);
  listener.Listen(1);
  // The system completes the connect from the listen backlog, so one thread can connect first and
  // accept afterwards.
  TTestClient client(listener.LocalPort(), receiveBuffer);
  serverEnd = listener.Accept(static_cast<int>(HangLimit.count() * 1000));
  return client;
}

std::string TTestClient::ReadAll(std::chrono::milliseconds timeout) {
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // All pieces share one deadline, so a server that trickles bytes cannot stretch the wait; past
    // it the timeout is 0, not negative.
    std::string piece = Read(65536, std::max(left, std::chrono::milliseconds(0)));
    if (piece.empty()) break;
    answer += piece;
  }
  return answer;
}

void PrintTo(TTestClient::TEnd end, std::ostream* out) {
  constexpr const char* Names[] = {"Closed (FIN)", "Reset (RST)", "TimedOut", "Failed"};
  *out << Names[static_cast<int>(end)];
}

void PrintTo(TCloseEnd end, std::ostream* out) {
  constexpr const char* Names[] = {"Taken",   "ClientClosed", "DeadlinePassed",
                                   "GivenUp", "HandedOn",     "NotOpen"};
  *out << Names[static_cast<int>(end)];
}

std::string Exchange(int port, const std::string& request) {
  TTestClient client(port);
  client.Send(request);
  return client.ReadAll();
}

std::string AnswerHead(const std::string& version, std::optional<size_t> contentLength,
                       TBodyCoding coding) {
  std::string head = version + " 200 OK\r\nContent-Type: text/html; charset=windows-1252\r\n";
  if (coding == TBodyCoding::Gzip) head += "Content-Encoding: gzip\r\n";
  if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  if (coding != TBodyCoding::Fixed) head += "Vary: Accept-Encoding\r\n";
  return head + "Connection: close\r\n\r\n";
}

std::string HeadOfLength(size_t length) {
  std::string head = "GET / HTTP/1.1";
  // The shortest header line, a name and its colon and space.
  const std::string shortest = "X: ";
  // Line ends are not counted. The request line has 14 characters: 14 gives no header line, 17
  // gives a bare "X: ", and 15 or 16 throw, as does anything shorter than 14, which is turned into
  // a remainder of 1.
  size_t left = length >= head.size() ? length - head.size() : 1;
  if (left != 0 && left < shortest.size()) {
    throw std::invalid_argument("no head has " + std::to_string(length) + " characters");
  }
  head += "\r\n";
  // With MaxLineLength + 1 characters left, the first line gives up 3 and the second gets 4,
  // enough for its name, colon and space.
  for (size_t line; left > 0; left -= line) {
    line = std::min(left, MaxLineLength);
    // What a full line leaves must still make a line of its own.
    if (left - line != 0 && left - line < shortest.size()) line -= shortest.size();
    head += shortest + std::string(line - shortest.size(), 'p') + "\r\n";
  }
  return head + "\r\n";
}

// The jthread asks for a stop and joins when destroyed, so the server must outlive this object.
TServerLoop::TServerLoop(TWebServer& server)
    : Thread([&server](std::stop_token stop) {
        while (!stop.stop_requested()) {
          server.WaitForConnection(PassWaitMs);
          server.Update();
        }
      }) {}

bool PumpUntil(TWebServer& server, const std::function<bool()>& done) {
  return WaitUntil(done, HangLimit, [&server] {
    server.WaitForConnection(PassWaitMs);
    server.Update();
  });
}
