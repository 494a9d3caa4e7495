// A load client for servers whose answer is bare bytes ended by the server
// closing the connection, which ordinary HTTP load tools cannot measure. It keeps
// a number of connections in flight on one thread (TConnectionSlots); each
// sends one request and reads to the end of the stream, and its slot starts
// the next connection at once. It reports answers per second, latency
// percentiles, errors and bytes per answer, and checks that every answer has
// the length of the first.
//
// Traffic goes to loopback addresses only, and every run is bounded by a
// duration, a request count or both.

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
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
  std::string AcceptEncoding;  // empty: no such header
};

constexpr const char* Usage =
    "usage: load_client [options]\n"
    "  -h, --host ADDR       IPv4 loopback address (default 127.0.0.1)\n"
    "  -p, --port PORT       port (default 80)\n"
    "  -c, --connections C   connections kept in flight (default 1, at most 1000)\n"
    "  -d, --duration S      start connections for S seconds (at most 600)\n"
    "  -n, --requests N      send N requests in all\n"
    "                        (without -d or -n: 5 seconds)\n"
    "      --timeout MS      a connection that takes longer is an error (default 5000)\n"
    "      --accept-encoding CODINGS\n"
    "                        send this Accept-Encoding header (e.g. gzip; default none)\n"
    "Exit status: 0 when every answer came and had the expected length, 1 after\n"
    "errors, 2 on bad options.\n";

// Nothing when the client goes on; else the status it exits with.
std::optional<int> ParseOptions(int argc, char** argv, TOptions& options) {
  TOptionParser parser("load_client", Usage);
  parser.Text({"-h", "--host"}, options.Host);
  parser.Number<uint16_t>({"-p", "--port"}, options.Port, 1, 65535);
  parser.Number({"-c", "--connections"}, options.Connections, 1, MaxConnections);
  parser.Seconds({"-d", "--duration"}, options.DurationS, 0.001, MaxDurationS);
  parser.Number<uint64_t>({"-n", "--requests"}, options.Requests, 1, MaxRequests);
  parser.Number({"--timeout"}, options.TimeoutMs, 1, 3'600'000);
  parser.Text({"--accept-encoding"}, options.AcceptEncoding);
  std::optional<int> stop = parser.Parse(argc, argv);
  if (options.DurationS == 0 && options.Requests == 0) options.DurationS = 5;
  return stop;
}

std::string BuildRequest(const TOptions& options) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: " + options.Host + "\r\nUser-Agent: load_client\r\nAccept: */*\r\n";
  if (!options.AcceptEncoding.empty()) {
    request += "Accept-Encoding: " + options.AcceptEncoding + "\r\n";
  }
  return request + "\r\n";
}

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
      : Options(options),
        Request(BuildRequest(options)),
        Slots(target, static_cast<size_t>(options.Connections),
              [this](uint32_t index, const TConnectionSlots::TSlot& ended,
                     TConnectionSlots::TEnd end) { Ended(index, ended, end); }) {
    if (options.Requests) Stats.LatenciesUs.reserve(options.Requests);
  }

  bool Run() {
    Begin = TClock::now();
    if (Options.DurationS > 0)
      Deadline = Begin + std::chrono::duration_cast<TClock::duration>(
                             std::chrono::duration<double>(Options.DurationS));
    for (uint32_t index = 0; index < Slots.Size(); ++index) Refill(index);
    auto nextScan = TClock::now() + std::chrono::milliseconds(TimeoutScanMs);
    while (Active > 0) {
      if (!Slots.Wait(TimeoutScanMs)) {
        std::perror("load_client: epoll_wait");
        return false;
      }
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
      if (Slots.Open(index, Request)) {
        ++Active;
        return;
      }
      ++Stats.ConnectErrors;
    }
  }

  void Ended(uint32_t index, const TConnectionSlots::TSlot& ended, TConnectionSlots::TEnd end) {
    --Active;
    if (end == TConnectionSlots::TEnd::ConnectFailed) {
      ++Stats.ConnectErrors;
    } else if (end == TConnectionSlots::TEnd::Failed) {
      ++Stats.IoErrors;
    } else {
      if (!ExpectBytes) ExpectBytes = ended.Received;
      if (ended.Received != *ExpectBytes) {
        ++Stats.LengthErrors;
      } else {
        RecordLatency(ended, TClock::now());
        ++Stats.Answers;
      }
    }
    Refill(index);
  }

  void ExpireSlow(TClock::time_point now) {
    auto limit = std::chrono::milliseconds(Options.TimeoutMs);
    for (uint32_t index = 0; index < Slots.Size(); ++index)
      if (Slots[index].Fd.IsOpen() && now - Slots[index].Opened > limit) {
        RecordLatency(Slots[index], now);
        ++Stats.Timeouts;
        Slots.Close(index);
        --Active;
        Refill(index);
      }
  }

  void RecordLatency(const TConnectionSlots::TSlot& slot, TClock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - slot.Opened).count();
    Stats.LatenciesUs.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
  }

  const TOptions& Options;
  std::string Request;
  TConnectionSlots Slots;
  std::optional<uint64_t> ExpectBytes;
  TStats Stats;
  uint64_t Started = 0;
  uint64_t Active = 0;
  TClock::time_point Begin, End, Deadline;
};

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (std::optional<int> stop = ParseOptions(argc, argv, options)) return *stop;
  std::optional<sockaddr_in> target = LoopbackTarget(options.Host, options.Port);
  if (!target) {
    std::fprintf(stderr, "load_client: %s is not an IPv4 loopback address (127.x.x.x)\n",
                 options.Host.c_str());
    return 2;
  }
  RaiseDescriptorLimit();
  TLoad load(options, *target);
  if (!load.Run()) return 2;
  load.Report();
  return load.Clean() ? 0 : 1;
}
