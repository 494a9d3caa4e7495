// A load client for servers whose answer is bare bytes ended by the server
// closing the connection, which ordinary HTTP load tools cannot measure. It keeps
// a number of connections in flight on one thread with epoll; each connection
// connects without blocking, sends one request, reads to the end of the stream
// and closes, and its slot starts the next connection at once. It reports
// answers per second, latency percentiles, errors and bytes per answer, and
// checks that every answer has the length of the first.
//
// Traffic goes to loopback addresses only, and every run is bounded by a
// duration, a request count or both.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr double MaxDurationS = 600;
constexpr uint64_t MaxRequests = 100'000'000;
constexpr int MaxConnections = 1000;
constexpr int TimeoutScanMs = 50;

struct TOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 80;
  int Connections = 1;
  double DurationS = 0;   // 0: no time bound of its own
  uint64_t Requests = 0;  // 0: no count bound of its own
  int TimeoutMs = 5000;
  std::string DumpPath;
  bool Help = false;
};

void PrintUsage() {
  std::fputs(
      "usage: load_client [options]\n"
      "  -h, --host ADDR       IPv4 loopback address (default 127.0.0.1)\n"
      "  -p, --port PORT       port (default 80)\n"
      "  -c, --connections C   connections kept in flight (default 1, at most 1000)\n"
      "  -d, --duration S      start connections for S seconds (at most 600)\n"
      "  -n, --requests N      send N requests in all\n"
      "                        (without -d or -n: 5 seconds)\n"
      "      --timeout MS      a connection that takes longer is an error (default 5000)\n"
      "      --dump FILE       write the bytes of the first answer to FILE\n"
      "Exit status: 0 when every answer came and had the expected length, 1 after\n"
      "errors, 2 on bad options.\n",
      stderr);
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
  TOptions options;
  TOptionParser parser("load_client");
  parser.Text({"-h", "--host"}, options.Host);
  parser.Number<uint16_t>({"-p", "--port"}, options.Port, 1, 65535);
  parser.Number({"-c", "--connections"}, options.Connections, 1, MaxConnections);
  parser.Seconds({"-d", "--duration"}, options.DurationS, 0.001, MaxDurationS);
  parser.Number<uint64_t>({"-n", "--requests"}, options.Requests, 1, MaxRequests);
  parser.Number({"--timeout"}, options.TimeoutMs, 1, 3'600'000);
  parser.Text({"--dump"}, options.DumpPath);
  if (!parser.Parse(argc, argv, {"--help"}, options.Help)) return std::nullopt;
  if (options.DurationS == 0 && options.Requests == 0) options.DurationS = 5;
  return options;
}

std::string BuildRequest(const TOptions& options) {
  return "GET / HTTP/1.1\r\nHost: " + options.Host +
         "\r\nUser-Agent: load_client\r\nAccept: */*\r\n\r\n";
}

struct TSlot {
  int Fd = -1;
  bool Connected = false;
  size_t Sent = 0;
  uint64_t Received = 0;
  TClock::time_point Start;
};

struct TStats {
  // Of the answers that were complete and of the right length, and of the
  // connections given up after the time-out: a client waited that long too, so
  // leaving them out would hide the slowest requests from the percentiles.
  std::vector<uint32_t> LatenciesUs;
  uint64_t Answers = 0;  // complete and of the right length
  uint64_t ConnectErrors = 0;
  uint64_t IoErrors = 0;
  uint64_t Timeouts = 0;
  uint64_t LengthErrors = 0;

  uint64_t Errors() const { return ConnectErrors + IoErrors + Timeouts + LengthErrors; }
};

class TLoad {
 public:
  TLoad(const TOptions& options, sockaddr_in target)
      : Options(options), Target(target), Request(BuildRequest(options)) {
    Slots.resize(static_cast<size_t>(options.Connections));
    if (options.Requests) Stats.LatenciesUs.reserve(options.Requests);
  }

  ~TLoad() {
    for (TSlot& slot : Slots)
      if (slot.Fd >= 0) ::close(slot.Fd);
    if (Epoll >= 0) ::close(Epoll);
  }

  bool Run() {
    Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (Epoll < 0) {
      std::perror("load_client: epoll_create1");
      return false;
    }
    Begin = TClock::now();
    if (Options.DurationS > 0)
      Deadline = Begin + std::chrono::duration_cast<TClock::duration>(
                             std::chrono::duration<double>(Options.DurationS));
    for (uint32_t index = 0; index < Slots.size(); ++index) Refill(index);

    std::vector<epoll_event> events(256);
    auto nextScan = TClock::now() + std::chrono::milliseconds(TimeoutScanMs);
    while (Active > 0) {
      int ready =
          ::epoll_wait(Epoll, events.data(), static_cast<int>(events.size()), TimeoutScanMs);
      if (ready < 0 && errno != EINTR) {
        std::perror("load_client: epoll_wait");
        return false;
      }
      for (int i = 0; i < ready; ++i) Progress(events[static_cast<size_t>(i)].data.u32);
      auto now = TClock::now();
      if (now >= nextScan) {
        ExpireSlow(now);
        nextScan = now + std::chrono::milliseconds(TimeoutScanMs);
      }
    }
    End = TClock::now();
    return true;
  }

  // One line of key=value pairs, for people and for bench/run-bench alike.
  void Report() const {
    double seconds = std::chrono::duration<double>(End - Begin).count();
    auto percentileMs = [&](double q) { return Percentile(Stats.LatenciesUs, q) / 1000; };
    auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::printf(
        "answers=%llu seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f "
        "bytes_per_answer=%llu errors=%llu connect_errors=%llu io_errors=%llu timeouts=%llu "
        "length_errors=%llu\n",
        count(Stats.Answers), seconds,
        seconds > 0 ? static_cast<double>(Stats.Answers) / seconds : 0, percentileMs(0.5),
        percentileMs(0.99), percentileMs(1.0), count(ExpectBytes.value_or(0)),
        count(Stats.Errors()), count(Stats.ConnectErrors), count(Stats.IoErrors),
        count(Stats.Timeouts), count(Stats.LengthErrors));
  }

  bool Clean() const { return Stats.Errors() == 0 && Stats.Answers > 0; }

 private:
  bool MayStart() const {
    if (Options.Requests && Started >= Options.Requests) return false;
    return Options.DurationS == 0 || TClock::now() < Deadline;
  }

  // Starts the next connection in the slot, or leaves it empty when the run's
  // bounds are reached. A connect that fails at once counts and is retried.
  void Refill(uint32_t index) {
    while (MayStart()) {
      ++Started;
      if (Open(index)) {
        ++Active;
        return;
      }
      ++Stats.ConnectErrors;
    }
  }

  bool Open(uint32_t index) {
    TSlot& slot = Slots[index];
    slot = TSlot{};
    slot.Start = TClock::now();
    slot.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.Fd < 0) return false;
    int result = ::connect(slot.Fd, reinterpret_cast<const sockaddr*>(&Target), sizeof Target);
    if (result < 0 && errno != EINPROGRESS) {
      CloseSlot(slot);
      return false;
    }
    slot.Connected = result == 0;
    // Edge-triggered: each event is followed until the socket has nothing more
    // to give, so the slot needs no change of interest between its phases.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u32 = index;
    if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, slot.Fd, &event) < 0) {
      CloseSlot(slot);
      return false;
    }
    return true;  // a socket that is already writable is reported by the next wait
  }

  void Progress(uint32_t index) {
    TSlot& slot = Slots[index];
    if (slot.Fd < 0) return;
    if (!slot.Connected) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(slot.Fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
      if (error == EINPROGRESS || error == EALREADY) return;
      if (error != 0) return Finish(index, &TStats::ConnectErrors);
      slot.Connected = true;
    }
    switch (SendRest(slot.Fd, Request, slot.Sent)) {
      case TIo::Done:
        break;
      case TIo::WouldBlock:
        return;
      case TIo::Failed:
        return Finish(index, &TStats::IoErrors);
    }
    TIo received = ReceiveRest(slot.Fd, [&](std::string_view bytes) {
      if (!DumpDone && !Options.DumpPath.empty() && index == 0) DumpBytes.append(bytes);
      slot.Received += bytes.size();
    });
    if (received == TIo::Done) return Complete(index);
    if (received == TIo::Failed) return Finish(index, &TStats::IoErrors);
  }

  void Complete(uint32_t index) {
    TSlot& slot = Slots[index];
    if (!DumpDone && !Options.DumpPath.empty() && index == 0) WriteDump();
    if (!ExpectBytes) ExpectBytes = slot.Received;
    if (slot.Received != *ExpectBytes) return Finish(index, &TStats::LengthErrors);
    RecordLatency(slot, TClock::now());
    ++Stats.Answers;
    Finish(index, nullptr);
  }

  void WriteDump() {
    DumpDone = true;
    std::ofstream file(Options.DumpPath, std::ios::binary | std::ios::trunc);
    file.write(DumpBytes.data(), static_cast<std::streamsize>(DumpBytes.size()));
    if (!file) std::fprintf(stderr, "load_client: cannot write %s\n", Options.DumpPath.c_str());
    DumpBytes.clear();
  }

  // Ends the slot's connection, counting it under error unless that is null,
  // and starts the next one in the slot.
  void Finish(uint32_t index, uint64_t TStats::*error) {
    TSlot& slot = Slots[index];
    if (error) {
      ++(Stats.*error);
      // A dump is of a complete answer only: drop the bytes of a failed one.
      if (index == 0) DumpBytes.clear();
    }
    CloseSlot(slot);
    --Active;
    Refill(index);
  }

  void ExpireSlow(TClock::time_point now) {
    auto limit = std::chrono::milliseconds(Options.TimeoutMs);
    for (uint32_t index = 0; index < Slots.size(); ++index)
      if (Slots[index].Fd >= 0 && now - Slots[index].Start > limit) {
        RecordLatency(Slots[index], now);
        Finish(index, &TStats::Timeouts);
      }
  }

  void RecordLatency(const TSlot& slot, TClock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - slot.Start).count();
    Stats.LatenciesUs.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
  }

  static void CloseSlot(TSlot& slot) {
    if (slot.Fd >= 0) ::close(slot.Fd);  // closing also takes it out of the epoll set
    slot.Fd = -1;
  }

  const TOptions& Options;
  sockaddr_in Target;
  std::string Request;
  std::optional<uint64_t> ExpectBytes;
  std::vector<TSlot> Slots;
  TStats Stats;
  int Epoll = -1;
  uint64_t Started = 0;
  uint64_t Active = 0;
  TClock::time_point Begin, End, Deadline;
  bool DumpDone = false;
  std::string DumpBytes;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<TOptions> options = ParseOptions(argc, argv);
  if (!options || options->Help) {
    PrintUsage();
    return options ? 0 : 2;
  }
  std::optional<sockaddr_in> target = LoopbackTarget(options->Host, options->Port);
  if (!target) {
    std::fprintf(stderr, "load_client: %s is not an IPv4 loopback address (127.x.x.x)\n",
                 options->Host.c_str());
    return 2;
  }
  RaiseDescriptorLimit();
  auto load = std::make_unique<TLoad>(*options, *target);
  if (!load->Run()) return 2;
  load->Report();
  return load->Clean() ? 0 : 1;
}
