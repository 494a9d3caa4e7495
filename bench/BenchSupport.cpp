/*
 * Checks and stores command-line values through setters, and runs many non-blocking loopback
 * connections on one thread with epoll. A caller opens slots and then calls Wait repeatedly; each
 * event carries a slot index, and Progress takes that slot through connect, send and receive as
 * far as its socket allows. What must outlast one event, such as the send offset, stays in the
 * slot. A connection that finishes or fails there goes through End, which empties the slot before
 * the owner hears of it.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void TOptionParser::Seconds(TNames names, double& value, double low, double high) {
  Value(names, [&value, low, high](const std::string& text) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // An empty text also leaves end at a terminator, hence its own test. "5s" stops at the s and
    // is refused; "inf" and "nan" parse, but are not finite.
    return !text.empty() && *end == '\0' && std::isfinite(value) && value >= low && value <= high;
  });
}

std::optional<int> TOptionParser::Parse(int argc, char** argv) const {
  for (int i = 1; i < argc; i += 2) {  // every option takes a value
    std::string_view name = argv[i];
    auto option = std::find_if(Options.begin(), Options.end(), [name](const TOption& option) {
      return std::find(option.Names.begin(), option.Names.end(), name) != option.Names.end();
    });
    if (option == Options.end() && (name == "--help" || name == "-h")) {
      std::fwrite(Usage.data(), 1, Usage.size(), stderr);
      return 0;
    }
    if (option == Options.end()) return Refuse("unknown option " + std::string(name));
    if (i + 1 >= argc) return Refuse(std::string(name) + " needs a value");
    if (!option->Setter(argv[i + 1])) {
      return Refuse("bad value for " + std::string(name) + ": " + argv[i + 1]);
    }
  }
  return std::nullopt;
}

int TOptionParser::Refuse(std::string_view what) const {
  std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(Program.size()), Program.data(),
               static_cast<int>(what.size()), what.data(), static_cast<int>(Usage.size()),
               Usage.data());
  return 2;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::optional<sockaddr_in> LoopbackTarget(const std::string& host, uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1 ||
      (ntohl(target.sin_addr.s_addr) >> 24) != 127) {
    return std::nullopt;
  }
  return target;
}

TIo SendRest(int fd, std::string_view bytes, size_t& sent) {
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed could end the process with SIGPIPE instead of
    // an error here. If 60 of 100 bytes go, sent is 60 and the next round or call starts there.
    ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN ||
                             errno == EINPROGRESS)) {
      return TIo::WouldBlock;  // ENOTCONN, EINPROGRESS: a connect that is still under way
    } else {
      return TIo::Failed;
    }
  }
  return TIo::Done;
}

// Sets stopped only when it returns 0. The size must not be 0, since recv would then return 0 as
// if the peer had closed.
size_t ReceiveOnce(int fd, char* buffer, size_t size, TIo& stopped) {
  for (;;) {
    ssize_t received = ::recv(fd, buffer, size, 0);
    if (received > 0) return static_cast<size_t>(received);
    if (received < 0 && errno == EINTR) continue;
    stopped = received == 0                             ? TIo::Done
              : errno == EAGAIN || errno == EWOULDBLOCK ? TIo::WouldBlock
                                                        : TIo::Failed;
    return 0;
  }
}

TConnectionSlots::TConnectionSlots(sockaddr_in target, size_t count, TEnded ended)
    : Target(target),
      Slots(count),
      Ended(std::move(ended)),
      Epoll(::epoll_create1(EPOLL_CLOEXEC)) {}

bool TConnectionSlots::Open(uint32_t index, std::string_view request) {
  TSlot& slot = Slots[index];
  slot = TSlot{};
  slot.Opened = TClock::now();
  // Only a view is kept, so the caller's bytes must live as long as the connection.
  slot.Request = request;
  slot.Fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Edge-triggered: each event is followed until the socket has nothing more
  // to give, so the slot needs no change of interest between its phases.
  epoll_event event{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.u32 = index}};
  if ((::connect(slot.Fd.Get(), reinterpret_cast<const sockaddr*>(&Target), sizeof Target) != 0 &&
       errno != EINPROGRESS) ||
      ::epoll_ctl(Epoll.Get(), EPOLL_CTL_ADD, slot.Fd.Get(), &event) != 0) {
    // Close, not End: the owner's callback does not run, and the false result is the only notice.
    Close(index);
    return false;
  }
  return true;  // a socket that is already connected is reported by the next wait
}

void TConnectionSlots::Send(uint32_t index) {
  TSlot& slot = Slots[index];
  // Before the connect completes nothing is sent here; Progress sends the request once it has.
  if (slot.Fd.IsOpen() && slot.Connected &&
      SendRest(slot.Fd.Get(), slot.Request, slot.Sent) == TIo::Failed) {
    End(index, TEnd::Failed);
  }
}

bool TConnectionSlots::Wait(int timeoutMs) {
  epoll_event events[256];
  int ready = ::epoll_wait(Epoll.Get(), events, std::size(events), timeoutMs);
  for (int i = 0; i < ready; ++i) Progress(events[i].data.u32);
  return ready >= 0 || errno == EINTR;
}

void TConnectionSlots::Progress(uint32_t index) {
  TSlot& slot = Slots[index];
  // The owner's callback for an earlier event of the same batch may have closed this slot.
  if (!slot.Fd.IsOpen()) return;
  if (!slot.Connected) {
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR gives the outcome of the connect that Open started; 0 means it succeeded.
    if (::getsockopt(slot.Fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
    if (error == EINPROGRESS || error == EALREADY) return;
    if (error != 0) return End(index, TEnd::ConnectFailed);
    slot.Connected = TClock::now();
  }
  switch (SendRest(slot.Fd.Get(), slot.Request, slot.Sent)) {
    case TIo::Done:
      break;
    case TIo::WouldBlock:
      return;
    case TIo::Failed:
      return End(index, TEnd::Failed);
  }
  TIo received = ReceiveRest(slot.Fd.Get(),
                             [&slot](std::string_view bytes) { slot.Received += bytes.size(); });
  // End comes last because the owner may reopen the slot in its callback, after which slot refers
  // to the new connection.
  if (received != TIo::WouldBlock) End(index, received == TIo::Done ? TEnd::Closed : TEnd::Failed);
}

void TConnectionSlots::End(uint32_t index, TEnd end) {
  // Emptying the slot first lets the callback open the same index. The old descriptor closes only
  // when this function returns.
  TSlot ended = std::exchange(Slots[index], TSlot{});  // its close takes it out of the epoll set
  Ended(index, ended, end);
}
