#include "TestSupport.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// Guards CapturedLines: sinks are called from connection threads.
std::mutex CaptureMutex;
std::vector<std::string> CapturedLines;

// A pass ends at the latest after its wait, so a loop sees a stop soon.
constexpr int PassWaitMs = 20;

}  // namespace

TLogCapture::TLogCapture(int32_t mask) : SavedFunc(TModule::LogFunc), SavedMask(TModule::LogMask) {
  std::lock_guard lock(CaptureMutex);
  CapturedLines.clear();
  TModule::LogMask = mask;
  TModule::LogFunc = Record;
}

TLogCapture::~TLogCapture() {
  TModule::LogFunc = SavedFunc;
  TModule::LogMask = SavedMask;
}

int32_t TLogCapture::Record(const TText& text) {
  std::lock_guard lock(CaptureMutex);
  CapturedLines.push_back(ToUtf8(text));
  return 0;
}

std::vector<std::string> TLogCapture::Lines() const {
  std::lock_guard lock(CaptureMutex);
  return CapturedLines;
}

bool TLogCapture::Contains(const std::string& line) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t TLogCapture::CountStartingWith(const std::string& prefix) const {
  auto lines = Lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.starts_with(prefix); }));
}

TTestClient::TTestClient(int port, int receiveBuffer)
    : Descriptor(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (receiveBuffer > 0) {
    ::setsockopt(Handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Descriptor.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Descriptor.Close();
  }
}

TTestClient TTestClient::Paired(TConnectedSocket& serverEnd, int receiveBuffer) {
  TListeningSocket listener = TListeningSocket::Create();
  listener.Bind(0);
  listener.Listen(1);
  TTestClient client(listener.LocalPort(), receiveBuffer);
  serverEnd = listener.Accept(static_cast<int>(HangLimit.count() * 1000));
  return client;
}

void TTestClient::Send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(Handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void TTestClient::ShutdownSend() {
  ::shutdown(Handle(), SHUT_WR);
}

bool TTestClient::WaitUntilTaken() {
  auto end = std::chrono::steady_clock::now() + HangLimit;
  for (int untaken = 0; ::ioctl(Handle(), SIOCOUTQ, &untaken) == 0;) {
    if (untaken == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // No event tells that the peer has acknowledged the bytes: look again soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void TTestClient::Abort() {
  linger reset{1, 0};
  ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Descriptor.Close();
}

std::string TTestClient::ReadAll(std::chrono::milliseconds timeout) {
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::string piece = Read(65536, std::max(left, std::chrono::milliseconds(0)));
    if (piece.empty()) break;
    answer += piece;
  }
  return answer;
}

std::string TTestClient::Read(size_t most, std::chrono::milliseconds timeout) {
  pollfd entry{Handle(), POLLIN, 0};
  if (timeout.count() <= 0 || ::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
    LastEnd = TEnd::TimedOut;
    return {};
  }
  std::string bytes(most, '\0');
  ssize_t n = ::recv(Handle(), bytes.data(), most, 0);
  if (n <= 0) {
    LastEnd = n == 0 ? TEnd::Closed : errno == ECONNRESET ? TEnd::Reset : TEnd::Failed;
    return {};
  }
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

bool TTestClient::IsReset() const {
  // A reset closes the socket at once; the server's orderly end leaves it
  // waiting for the client's own close.
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(Handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE;
}

void PrintTo(TTestClient::TEnd end, std::ostream* out) {
  constexpr const char* Names[] = {"Closed (FIN)", "Reset (RST)", "TimedOut", "Failed"};
  *out << Names[static_cast<int>(end)];
}

bool TTestClient::IsResetOnSend(const std::string& bytes, int timeoutMs) {
  Send(bytes);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(Handle(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == ECONNRESET || error == EPIPE) return true;
    // After the end of the stream the socket stays readable: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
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

TServerLoop::TServerLoop(TWebServer& server)
    : Thread([&server](std::stop_token stop) {
        while (!stop.stop_requested()) {
          server.WaitForConnection(PassWaitMs);
          server.Update();
        }
      }) {}

bool PumpUntil(TWebServer& server, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + HangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    server.WaitForConnection(PassWaitMs);
    server.Update();
  }
  return true;
}
