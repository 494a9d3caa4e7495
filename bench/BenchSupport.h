// What the benchmark programs share: option parsing, the loopback target,
// the send and receive loops, percentiles and formatting. Descriptors are the
// jukebox's own TFileDescriptor.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/FileDescriptor.h"

using TClock = std::chrono::steady_clock;

inline double MsSince(TClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Options

// The command line of a benchmark program: each option has one or more names
// and takes the next argument, which its setter checks and stores. --help (and
// -h where no option takes it) prints the usage; a bad command line is told on
// standard error, naming the program, with the usage after it.
class TOptionParser {
 public:
  using TNames = std::initializer_list<std::string_view>;
  using TSetter = std::function<bool(const std::string&)>;

  TOptionParser(std::string_view program, std::string_view usage)
      : Program(program), Usage(usage) {}

  void Value(TNames names, TSetter setter) { Options.push_back({names, std::move(setter)}); }
  // A text taken as it is.
  void Text(TNames names, std::string& value) {
    Value(names, [&value](const std::string& text) { return (value = text, true); });
  }
  // A whole number from low to high.
  template <typename T>
  void Number(TNames names, T& value, T low, T high) {
    Value(names, [&value, low, high](const std::string& text) {
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      return error == std::errc() && end == text.data() + text.size() && value >= low &&
             value <= high;
    });
  }
  // A number of seconds from low to high.
  void Seconds(TNames names, double& value, double low, double high);

  // Nothing when the program goes on; else the status it exits with: 0 after
  // the usage was asked for, 2 after a bad command line.
  std::optional<int> Parse(int argc, char** argv) const;
  // Tells what is wrong with the command line; the status to exit with.
  int Refuse(std::string_view what) const;

 private:
  struct TOption {
    std::vector<std::string_view> Names;
    TSetter Setter;
  };

  std::string_view Program, Usage;
  std::vector<TOption> Options;
};

// ---------------------------------------------------------------------------
// Sockets

// Each connection needs a descriptor: lifts the soft limit as far as allowed.
void RaiseDescriptorLimit();

// The IPv4 address of host at port, when it is a loopback address (127.x.x.x):
// the benchmarks send traffic nowhere else.
std::optional<sockaddr_in> LoopbackTarget(const std::string& host, uint16_t port);

// How a send or receive loop stopped.
enum class TIo {
  Done,        // everything sent, or the peer closed
  WouldBlock,  // a socket without blocking has nothing more now; with a time-out, it passed
  Failed,      // the connection failed or was reset
};

// Sends bytes from offset sent on, moving sent along, until all have gone or
// the socket takes no more.
TIo SendRest(int fd, std::string_view bytes, size_t& sent);

// Receives into a buffer of its own and hands every piece to take, until the
// peer closes or the socket has nothing more.
template <typename TTake>
TIo ReceiveRest(int fd, TTake&& take);

// Connections without blocking on one thread, through epoll. Each slot holds
// at most one connection at a time: it connects, sends its request (which may
// be empty, or grow later) and reads until the server closes. The owner hears
// of every end and may open the slot again from there.
class TConnectionSlots {
 public:
  enum class TEnd {
    ConnectFailed,
    Failed,  // reset, or a send or receive failed
    Closed,  // by the server
  };
  struct TSlot {
    TFileDescriptor Fd;
    TClock::time_point Opened;
    std::optional<TClock::time_point> Connected;  // when the connect completed
    std::string_view Request;
    size_t Sent = 0;
    uint64_t Received = 0;
  };
  // Hears of an end with the connection as it was; the slot is empty by then.
  using TEnded = std::function<void(uint32_t index, const TSlot& ended, TEnd end)>;

  TConnectionSlots(sockaddr_in target, size_t count, TEnded ended);

  // Starts a connection in an empty slot; false when the connect failed at once.
  bool Open(uint32_t index, std::string_view request);
  // Ends the slot's connection without telling the owner.
  void Close(uint32_t index) { Slots[index] = TSlot{}; }
  // Sends what the slot's request holds beyond what went already.
  void Send(uint32_t index);
  // Waits for at most timeoutMs and moves the connections that are ready on;
  // false when the wait failed.
  bool Wait(int timeoutMs);

  TSlot& operator[](uint32_t index) { return Slots[index]; }
  uint32_t Size() const { return static_cast<uint32_t>(Slots.size()); }

 private:
  void Progress(uint32_t index);
  void End(uint32_t index, TEnd end);

  sockaddr_in Target;
  std::vector<TSlot> Slots;
  TEnded Ended;
  TFileDescriptor Epoll;
};

// ---------------------------------------------------------------------------
// Figures

// The value below which the fraction of values lies (nearest rank); 0 when
// there are none.
template <typename T>
double Percentile(std::vector<T> values, double fraction) {
  if (values.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
  return static_cast<double>(values[rank]);
}

// printf into a text of at most 255 bytes.
template <typename... TValues>
std::string Format(const char* format, TValues... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// ---------------------------------------------------------------------------

// One receive into buffer, retried when interrupted: the byte count, or 0 with
// stopped set to how the loop ends.
size_t ReceiveOnce(int fd, char* buffer, size_t size, TIo& stopped);

template <typename TTake>
TIo ReceiveRest(int fd, TTake&& take) {
  char buffer[16 * 1024];
  TIo stopped = TIo::Done;
  while (size_t received = ReceiveOnce(fd, buffer, sizeof buffer, stopped)) {
    take(std::string_view(buffer, received));
  }
  return stopped;
}
