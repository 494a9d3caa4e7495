// A soak test of the running jukebox: for a bounded time it keeps good clients,
// idle connections, dribbling clients and a stream of malformed requests on the
// server at once, watches the server's threads and memory through /proc, and
// afterwards waits for the server's threads and open files to come back to
// their idle count. It prints the figures, then one PASS or FAIL line per bar,
// and exits 1 when a bar failed.
//
// The load:
// - good clients, each in a loop: GET, then the page's three commands posted as
//   text/plain (play, pause, changesong with song_id 1..N in turns); every
//   answer must be the whole page after its head;
// - idle connections that connect and send nothing; when the server closes one
//   (its request deadline), another takes its place, so that the full number
//   is held for the whole run and after it, until the drain check is over;
// - dribblers that send a request head one byte at a time and never finish it;
// - one client sending malformed requests in turns: random bytes, a 1 MB
//   header line, Content-Length -5 (no body: the page), Content-Length
//   99999999999 and 1000000 (no answer), and a POST that stops mid-body.
//
// Traffic goes to loopback addresses only; the run is bounded in time.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "http/Limits.h"

namespace {

using namespace std::chrono_literals;

constexpr double MaxDurationS = 3600;
constexpr int MaxClients = 512;
constexpr int MaxIdle = 4000;
// Long enough for a connect whose first SYNs were dropped by a full listen
// queue (they are sent again after 1, 3 and 7 s): that is slowness, which the
// latency figures show, not a failure.
constexpr int ClientTimeoutMs = 10'000;
// Idle connections are opened at most this often: they come in a steady
// stream, as browsers open them, not as one burst.
constexpr double IdleOpenIntervalMs = 2;
constexpr int DribbleIntervalMs = 500;
constexpr int SampleIntervalMs = 20;
constexpr double QuietCpuBarPercent = 10;

// ---------------------------------------------------------------------------
// Options

struct TOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 80;
  pid_t Pid = 0;
  double DurationS = 20;
  int Clients = 64;
  int Idle = 500;
  int Dribblers = 8;
  int Garbage = 1;
  // A pause between two requests of one good client, so that the good load
  // alone does not saturate the machine: the latency then shows what the
  // server's own delays are, not the clients queueing for a core.
  int ThinkMs = 10;
  // The request deadline, and room for a loaded machine: the wait ends as soon
  // as the server is back to idle.
  double DrainS = RequestDeadlineMs / 1000.0 + 30;
  double RssCapMiB = 0;                            // 0: from the thread cap
  uint32_t Seed = 1;
  bool Help = false;
};

void PrintUsage() {
  std::fputs(
      "usage: soak --pid PID [options]\n"
      "  --pid PID        the server's process (its threads, memory and files are read\n"
      "                   from /proc/PID)\n"
      "  --host ADDR      IPv4 loopback address of the server (default 127.0.0.1)\n"
      "  --port PORT      its port (default 80)\n"
      "  --duration S     seconds of load (default 20)\n"
      "  --clients N      good clients (default 64)\n"
      "  --idle N         idle connections held (default 500)\n"
      "  --dribblers N    clients that send their head one byte at a time (default 8)\n"
      "  --garbage N      clients sending malformed requests (default 1)\n"
      "  --think MS       pause of each good client between two requests (default 10;\n"
      "                   0 saturates the machine)\n"
      "  --drain S        seconds the server has after the load to come back to its\n"
      "                   idle threads and files (default 40)\n"
      "  --rss-cap MIB    peak resident memory allowed (default: idle memory plus a\n"
      "                   full stack for every connection thread allowed)\n"
      "  --seed N         seed of the random garbage (default 1)\n"
      "Exit status: 0 when every bar passed, 1 when one failed, 2 on bad options.\n",
      stderr);
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
  TOptions options;
  TOptionParser parser("soak");
  parser.Text({"--host"}, options.Host);
  parser.Value({"--port"}, [&](const std::string& value) {
    return ParseNumber(value, options.Port) && options.Port != 0;
  });
  parser.Value({"--pid"}, [&](const std::string& value) {
    return ParseNumber(value, options.Pid) && options.Pid > 0;
  });
  parser.Value({"--duration"}, [&](const std::string& value) {
    return ParseSeconds(value, options.DurationS) && options.DurationS > 0 &&
           options.DurationS <= MaxDurationS;
  });
  parser.Value({"--clients"}, [&](const std::string& value) {
    return ParseNumberIn(value, options.Clients, 1, MaxClients);
  });
  parser.Value({"--idle"}, [&](const std::string& value) {
    return ParseNumberIn(value, options.Idle, 0, MaxIdle);
  });
  parser.Value({"--dribblers"}, [&](const std::string& value) {
    return ParseNumberIn(value, options.Dribblers, 0, MaxIdle);
  });
  parser.Value({"--garbage"}, [&](const std::string& value) {
    return ParseNumberIn(value, options.Garbage, 0, MaxClients);
  });
  parser.Value({"--think"}, [&](const std::string& value) {
    return ParseNumber(value, options.ThinkMs) && options.ThinkMs >= 0;
  });
  parser.Value({"--drain"}, [&](const std::string& value) {
    return ParseSeconds(value, options.DrainS) && options.DrainS >= 0 &&
           options.DrainS <= MaxDurationS;
  });
  parser.Value({"--rss-cap"}, [&](const std::string& value) {
    return ParseSeconds(value, options.RssCapMiB) && options.RssCapMiB > 0;
  });
  parser.Value({"--seed"}, [&](const std::string& value) { return ParseNumber(value, options.Seed); });
  if (!parser.Parse(argc, argv, {"--help", "-h"}, options.Help)) return std::nullopt;
  if (!options.Help && options.Pid == 0) {
    std::fputs("soak: --pid is required\n", stderr);
    return std::nullopt;
  }
  return options;
}

// ---------------------------------------------------------------------------
// The server as /proc shows it

struct TServerState {
  double CpuS = 0;  // user and system time of all its threads so far
  int Threads = 0;
  long RssKiB = 0;
  long PeakRssKiB = 0;  // VmHWM: the high-water mark since the server started
  int Files = 0;
};

// None once the process has gone or is a zombie.
std::optional<TServerState> ReadServer(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  TServerState state;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "State:") {
      std::string letter;
      fields >> letter;
      if (letter == "Z" || letter == "X") return std::nullopt;
    } else if (key == "Threads:") {
      fields >> state.Threads;
    } else if (key == "VmRSS:") {
      fields >> state.RssKiB;
    } else if (key == "VmHWM:") {
      fields >> state.PeakRssKiB;
    }
  }
  // /proc/PID/stat: the 14th and 15th fields, after the command in parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double userTicks = 0, systemTicks = 0;
  fields >> userTicks >> systemTicks;
  state.CpuS = (userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error),
       end;
       !error && entry != end; entry.increment(error)) {
    ++state.Files;
  }
  if (error) return std::nullopt;
  return state;
}

// Samples the server's threads and memory until stopped, keeping the peaks.
class TMonitor {
 public:
  explicit TMonitor(pid_t pid) : Pid(pid), Thread([this] { Run(); }) {}
  ~TMonitor() { Stop(); }
  TMonitor(const TMonitor&) = delete;
  TMonitor& operator=(const TMonitor&) = delete;

  void Stop() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
  }
  int PeakThreads() const { return MaxThreads; }
  long PeakRssKiB() const { return MaxRssKiB; }
  bool Died() const { return Gone; }

 private:
  void Run() {
    while (!Stopping) {
      std::optional<TServerState> state = ReadServer(Pid);
      if (!state) {
        Gone = true;
        return;
      }
      MaxThreads = std::max(MaxThreads.load(), state->Threads);
      MaxRssKiB = std::max({MaxRssKiB.load(), state->RssKiB, state->PeakRssKiB});
      std::this_thread::sleep_for(std::chrono::milliseconds(SampleIntervalMs));
    }
  }

  pid_t Pid;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Gone{false};
  std::atomic<int> MaxThreads{0};
  std::atomic<long> MaxRssKiB{0};
  std::thread Thread;
};

// The listen-queue and SYN counters of this network namespace.
std::map<std::string, long long> ReadTcpCounters() {
  std::ifstream netstat("/proc/net/netstat");
  std::map<std::string, long long> counters;
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream nameFields(names), valueFields(values);
    std::string name, prefix;
    long long value;
    nameFields >> prefix;
    valueFields >> prefix;
    while (nameFields >> name && valueFields >> value) counters[name] = value;
  }
  return counters;
}

// ---------------------------------------------------------------------------
// Sockets

// A blocking socket connected to target, whose sends and receives give up
// after timeoutMs; invalid when the connect failed or timed out.
TFd ConnectBlocking(const sockaddr_in& target, int timeoutMs) {
  TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    fd.Reset();
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  return SendRest(fd, bytes, sent) == TIo::Done;
}

enum class TEnd { Closed, Reset, TimedOut };

// Reads into answer until the server closes the connection.
TEnd ReadToEnd(int fd, std::string& answer) {
  switch (ReceiveRest(fd, [&answer](std::string_view bytes) { answer.append(bytes); })) {
    case TIo::Done:
      return TEnd::Closed;
    case TIo::WouldBlock:  // the receive time-out passed
      return TEnd::TimedOut;
    case TIo::Failed:
      break;
  }
  return TEnd::Reset;
}

std::string Post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string GetRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";

// The whole page, after a head that states its length.
bool IsPage(std::string_view answer) {
  size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::string_view head = answer.substr(0, headEnd + 2), page = answer.substr(headEnd + 4);
  return head.starts_with("HTTP/1.1 200 OK\r\n") &&
         head.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n") !=
             std::string_view::npos &&
         page.starts_with("<html>\r\n") && page.ends_with("</html>\r\n");
}

enum TFetch {
  Fetched,
  ConnectTimedOut,
  ConnectFailed,
  SendFailed,
  Reset,
  AnswerTimedOut,
  NotPage,
  FetchCount
};
constexpr const char* FetchNames[FetchCount] = {
    "fetched", "connect timed out", "connect failed", "send failed",
    "reset",   "answer timed out",  "not the page"};

// One request on a new connection; Fetched when the answer was the whole page.
// connected, if given, tells when the connection was established.
TFetch FetchPage(const sockaddr_in& target, const std::string& request, std::string& answer,
                 TClock::time_point* connected = nullptr) {
  answer.clear();
  TFd fd = ConnectBlocking(target, ClientTimeoutMs);
  if (!fd.Valid()) return errno == EINPROGRESS || errno == EAGAIN ? ConnectTimedOut : ConnectFailed;
  if (connected) *connected = TClock::now();
  if (!SendAll(fd.Get(), request)) return SendFailed;
  switch (ReadToEnd(fd.Get(), answer)) {
    case TEnd::Closed:
      return IsPage(answer) ? Fetched : NotPage;
    case TEnd::Reset:
      return Reset;
    case TEnd::TimedOut:
      return AnswerTimedOut;
  }
  return NotPage;
}

// ---------------------------------------------------------------------------
// Good clients

enum TCommand { Get, Play, Pause, ChangeSong, CommandCount };
constexpr const char* CommandNames[CommandCount] = {"GET", "play", "pause", "changesong"};

struct TClientResult {
  // From the connect to the end of the answer: what a user waits.
  std::vector<float> LatencyMs;
  // From the established connection to the end of the answer: what the server
  // takes, without the waits of connects whose SYN the full listen queue dropped.
  std::vector<float> ServeMs;
  uint64_t Served[CommandCount] = {};
  uint64_t Failures[FetchCount] = {};  // by kind; Fetched stays 0

  uint64_t FailureCount() const {
    uint64_t count = 0;
    for (uint64_t failures : Failures) count += failures;
    return count;
  }
};

void RunGoodClient(const sockaddr_in& target, int index, int songs, int thinkMs,
                   const std::atomic<bool>& stop, TClientResult& result) {
  const std::string play = Post("form_name=play\r\n");
  const std::string pause = Post("form_name=pause\r\n");
  std::string answer;
  answer.reserve(64 * 1024);
  for (uint64_t turn = static_cast<uint64_t>(index); !stop; ++turn) {
    auto command = static_cast<TCommand>(turn % CommandCount);
    std::string changeSong;
    if (command == ChangeSong) {
      int id = static_cast<int>((turn / CommandCount) % static_cast<uint64_t>(songs)) + 1;
      changeSong = Post("form_name=changesong\r\nsong_id=" + std::to_string(id) + "\r\n");
    }
    const std::string& request = command == Get     ? GetRequest
                                 : command == Play  ? play
                                 : command == Pause ? pause
                                                    : changeSong;
    auto start = TClock::now();
    TClock::time_point connected;
    TFetch fetch = FetchPage(target, request, answer, &connected);
    if (fetch == Fetched) {
      result.LatencyMs.push_back(static_cast<float>(MsSince(start)));
      result.ServeMs.push_back(static_cast<float>(MsSince(connected)));
      ++result.Served[command];
    } else if (!stop) {
      ++result.Failures[fetch];
    }
    if (thinkMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(thinkMs));
  }
}

// ---------------------------------------------------------------------------
// Idle connections and dribblers, on one thread with epoll

struct TIdleResult {
  int Held = 0;                          // connected at once, at most
  std::vector<float> IdleLifetimesS;     // connect to the server's close
  std::vector<float> DribbleLifetimesS;  // the same, for dribblers
  uint64_t ConnectFailures = 0;
  uint64_t Answered = 0;  // closes that came with bytes: there should be none
};

class TIdleHolder {
 public:
  TIdleHolder(const sockaddr_in& target, int idle, int dribblers)
      : Target(target),
        IdleWanted(idle),
        DribblersWanted(dribblers),
        Epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    Thread = std::thread([this] { Run(); });
  }
  ~TIdleHolder() { Release(); }
  TIdleHolder(const TIdleHolder&) = delete;
  TIdleHolder& operator=(const TIdleHolder&) = delete;

  // Connections that the server closes are no longer replaced.
  void StopReplacing() { Replacing = false; }
  // Closes every connection and ends the thread.
  void Release() {
    Releasing = true;
    if (Thread.joinable()) Thread.join();
  }
  int Connected() const { return ConnectedNow; }
  const TIdleResult& Result() const { return Outcome; }  // after Release

 private:
  struct TConnection {
    TFd Fd;
    bool Dribbler = false;
    bool Connected = false;
    TClock::time_point Since;
    size_t Sent = 0;  // dribblers: bytes of the head sent so far
    uint64_t Received = 0;
  };

  // A head that never ends: dribblers send one byte of it per interval.
  static constexpr std::string_view DribbleHead =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dribble: "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  void Open(bool dribbler) {
    TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid() ||
        (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&Target), sizeof Target) != 0 &&
         errno != EINPROGRESS)) {
      ++Outcome.ConnectFailures;
      return;
    }
    auto connection = std::make_unique<TConnection>();
    connection->Dribbler = dribbler;
    connection->Since = TClock::now();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.ptr = connection.get();
    if (::epoll_ctl(Epoll.Get(), EPOLL_CTL_ADD, fd.Get(), &event) != 0) {
      ++Outcome.ConnectFailures;
      return;
    }
    connection->Fd = std::move(fd);
    Connections.push_back(std::move(connection));
  }

  void Drop(TConnection* connection) {
    auto found =
        std::find_if(Connections.begin(), Connections.end(),
                     [connection](const auto& owned) { return owned.get() == connection; });
    if (found != Connections.end()) Connections.erase(found);
  }

  // The server closed it, or the connect failed.
  void Ended(TConnection& connection) {
    if (connection.Connected) {
      float lifetime = static_cast<float>(MsSince(connection.Since) / 1000);
      (connection.Dribbler ? Outcome.DribbleLifetimesS : Outcome.IdleLifetimesS)
          .push_back(lifetime);
      --ConnectedNow;
    } else {
      ++Outcome.ConnectFailures;
    }
    if (connection.Received > 0) ++Outcome.Answered;
    bool dribbler = connection.Dribbler;
    Drop(&connection);
    if (Replacing) (dribbler ? DribblersOwed : IdleOwed) += 1;
  }

  void Handle(TConnection& connection, uint32_t events) {
    if (!connection.Connected && (events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) {
      connection.Connected = true;
      connection.Since = TClock::now();
      Outcome.Held = std::max(Outcome.Held, ++ConnectedNow);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.ptr = &connection;
      ::epoll_ctl(Epoll.Get(), EPOLL_CTL_MOD, connection.Fd.Get(), &event);
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    TIo received = ReceiveRest(connection.Fd.Get(), [&connection](std::string_view bytes) {
      connection.Received += bytes.size();
    });
    if (received != TIo::WouldBlock) Ended(connection);
  }

  void Dribble() {
    for (auto& connection : Connections) {
      if (!connection->Dribbler || !connection->Connected) continue;
      if (connection->Sent >= DribbleHead.size()) continue;
      if (::send(connection->Fd.Get(), &DribbleHead[connection->Sent], 1, MSG_NOSIGNAL) == 1) {
        ++connection->Sent;
      }
    }
  }

  void Run() {
    IdleOwed = IdleWanted;
    DribblersOwed = DribblersWanted;
    auto nextOpen = TClock::now();
    const auto openInterval = std::chrono::duration_cast<TClock::duration>(
        std::chrono::duration<double, std::milli>(IdleOpenIntervalMs));
    auto lastDribble = TClock::now();
    std::vector<epoll_event> events(256);
    while (!Releasing) {
      // Owed connections are opened at a steady pace; one owed for a while
      // does not make a burst.
      if (!Replacing) IdleOwed = DribblersOwed = 0;
      if (IdleOwed + DribblersOwed == 0) {
        nextOpen = std::max(nextOpen, TClock::now());
      } else if (TClock::now() >= nextOpen) {
        if (DribblersOwed > 0) {
          --DribblersOwed;
          Open(true);
        } else {
          --IdleOwed;
          Open(false);
        }
        nextOpen = std::max(nextOpen + openInterval, TClock::now() - 4 * openInterval);
      }
      int waitMs = IdleOwed + DribblersOwed > 0 ? 1 : 50;
      int ready = ::epoll_wait(Epoll.Get(), events.data(), static_cast<int>(events.size()), waitMs);
      for (int i = 0; i < ready; ++i) {
        Handle(*static_cast<TConnection*>(events[i].data.ptr), events[i].events);
      }
      if (MsSince(lastDribble) >= DribbleIntervalMs) {
        lastDribble = TClock::now();
        Dribble();
      }
    }
    Connections.clear();
  }

  sockaddr_in Target;
  int IdleWanted;
  int DribblersWanted;
  TFd Epoll;
  std::atomic<bool> Replacing{true};
  std::atomic<bool> Releasing{false};
  std::atomic<int> ConnectedNow{0};
  // The rest belongs to the holder's thread until Release has joined it.
  int IdleOwed = 0;
  int DribblersOwed = 0;
  std::vector<std::unique_ptr<TConnection>> Connections;
  TIdleResult Outcome;
  std::thread Thread;
};

// ---------------------------------------------------------------------------
// Garbage

enum TGarbage { Random, LongLine, NegativeLength, HugeLength, CutBody, OverCapBody, GarbageCount };
constexpr const char* GarbageNames[GarbageCount] = {
    "random bytes",         "1 MB header line",
    "Content-Length -5",    "Content-Length 99999999999",
    "POST closed mid-body", "Content-Length 1000000"};

struct TGarbageResult {
  uint64_t Sent[GarbageCount] = {};
  uint64_t Wrong[GarbageCount] = {};  // answered otherwise than it should be
};

// Sends one malformed request and tells whether the server answered as it
// should: the page for a POST with a negative length (no body, no command),
// no byte at all for the others. Random bytes may get anything.
bool SendGarbage(const sockaddr_in& target, TGarbage kind, std::mt19937& random,
                 std::string& answer) {
  answer.clear();
  TFd fd = ConnectBlocking(target, ClientTimeoutMs);
  if (!fd.Valid()) return false;
  std::string request;
  bool closeWrite = false;
  switch (kind) {
    case Random: {
      std::uniform_int_distribution<int> size(1, 4096), byte(0, 255);
      request.resize(static_cast<size_t>(size(random)));
      for (char& c : request) c = static_cast<char>(byte(random));
      closeWrite = true;
      break;
    }
    case LongLine:
      request = "GET / HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n";
      break;
    case NegativeLength:
      request = "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n";
      break;
    case HugeLength:
      request = "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nform_name=play\r\n";
      break;
    case CutBody:
      request = "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\nform_name=pa";
      closeWrite = true;
      break;
    case OverCapBody:
      request = "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(64 * 1024, 'x');
      break;
    case GarbageCount:
      break;
  }
  // The server may close while a large request is still going out; that is
  // one of the right outcomes, so a failed send is not judged.
  SendAll(fd.Get(), request);
  if (closeWrite) ::shutdown(fd.Get(), SHUT_WR);
  TEnd end = ReadToEnd(fd.Get(), answer);
  if (end == TEnd::TimedOut) return false;
  if (kind == Random) return true;
  if (kind == NegativeLength) return end == TEnd::Closed && IsPage(answer);
  return answer.empty();
}

void RunGarbage(const sockaddr_in& target, uint32_t seed, const std::atomic<bool>& stop,
                TGarbageResult& result) {
  std::mt19937 random(seed);
  std::string answer;
  for (uint64_t turn = 0; !stop; ++turn) {
    auto kind = static_cast<TGarbage>(turn % GarbageCount);
    ++result.Sent[kind];
    if (!SendGarbage(target, kind, random, answer) && !stop) ++result.Wrong[kind];
    std::this_thread::sleep_for(2ms);
  }
}

// ---------------------------------------------------------------------------
// Report

std::string Range(const std::vector<float>& values) {
  if (values.empty()) return "none";
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%zu, after %.1f..%.1f s (median %.1f s)", values.size(), *low,
                *high, Percentile(values, 0.5));
  return text;
}

class TBars {
 public:
  void Check(bool passed, const std::string& text) {
    std::printf("%s %s\n", passed ? "PASS" : "FAIL", text.c_str());
    Failed = Failed || !passed;
  }
  bool AnyFailed() const { return Failed; }

 private:
  bool Failed = false;
};

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

double MiB(long kib) {
  return static_cast<double>(kib) / 1024;
}

// Waits until the server answers the page, for at most timeout.
bool WaitForServer(const sockaddr_in& target, std::chrono::milliseconds timeout,
                   std::string& page) {
  auto start = TClock::now();
  while (TClock::now() - start < timeout) {
    if (FetchPage(target, GetRequest, page) == Fetched) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Waits until two samples in a row agree on the threads and open files.
std::optional<TServerState> WaitForSteadyServer(pid_t pid) {
  std::optional<TServerState> last = ReadServer(pid);
  for (int i = 0; i < 50 && last; ++i) {
    std::this_thread::sleep_for(200ms);
    std::optional<TServerState> now = ReadServer(pid);
    if (now && now->Threads == last->Threads && now->Files == last->Files) return now;
    last = now;
  }
  return last;
}

int CountSongs(std::string_view page) {
  int songs = 0;
  for (size_t at = page.find("name=\"song_id\""); at != std::string_view::npos;
       at = page.find("name=\"song_id\"", at + 1)) {
    ++songs;
  }
  return songs;
}

// What the server looked like before the load.
struct TBaseline {
  TServerState Server;
  int Songs = 1;
  std::map<std::string, long long> Tcp;
};

// Waits for the server, cues a song (so that its file is open before and after,
// and the audio engine has started what it starts), and waits until it is idle.
std::optional<TBaseline> Prepare(const sockaddr_in& target, const TOptions& options) {
  std::string page;
  if (!WaitForServer(target, 10s, page)) {
    std::fprintf(stderr, "soak: the server on port %u does not answer\n", options.Port);
    return std::nullopt;
  }
  TBaseline baseline;
  baseline.Songs = std::max(1, CountSongs(page));
  for (const std::string& warmUp : {Post("form_name=changesong\r\nsong_id=1\r\n"),
                                    Post("form_name=play\r\n"), Post("form_name=pause\r\n")}) {
    FetchPage(target, warmUp, page);
  }
  std::optional<TServerState> server = WaitForSteadyServer(options.Pid);
  if (!server) {
    std::fprintf(stderr, "soak: no process %d\n", static_cast<int>(options.Pid));
    return std::nullopt;
  }
  baseline.Server = *server;
  baseline.Tcp = ReadTcpCounters();
  return baseline;
}

// Waits until the server holds a thread for every idle connection (or as many
// as its cap allows), for at most 10 s; then measures its CPU for a second,
// with nothing but the idle connections on it. A main loop that spins (at the
// thread cap, say) shows there. Gives the CPU in percent of one core.
double HoldIdle(const TOptions& options, const TServerState& before, const TIdleHolder& holder,
                const TMonitor& monitor) {
  auto start = TClock::now();
  auto held = [&] {
    std::optional<TServerState> now = ReadServer(options.Pid);
    return now && holder.Connected() == options.Idle + options.Dribblers &&
           now->Threads >= before.Threads + std::min(holder.Connected(), MaxConnectionThreads);
  };
  while (!held() && MsSince(start) < 10'000 && !monitor.Died()) {
    std::this_thread::sleep_for(10ms);
  }
  double rampS = MsSince(start) / 1000;
  std::optional<TServerState> quietStart = ReadServer(options.Pid);
  std::this_thread::sleep_for(1s);
  std::optional<TServerState> quietEnd = ReadServer(options.Pid);
  double cpu = quietStart && quietEnd ? 100 * (quietEnd->CpuS - quietStart->CpuS) : 0;
  std::printf(
      "idle connections held: %d after %.1f s; server CPU with them alone: %.0f%% of a core\n",
      holder.Connected(), rampS, cpu);
  std::fflush(stdout);
  return cpu;
}

struct TLoadResult {
  TClientResult Clients;  // all good clients together
  TGarbageResult Garbage;
  double Seconds = 0;
  int HeldAtEnd = 0;
};

// Runs the good clients and the garbage for the duration, while the idle
// connections are held; afterwards they are no longer replaced.
TLoadResult RunLoad(const sockaddr_in& target, const TOptions& options, int songs,
                    TIdleHolder& holder, const TMonitor& monitor) {
  std::atomic<bool> stop{false};
  std::vector<TClientResult> clients(static_cast<size_t>(options.Clients));
  std::vector<TGarbageResult> garbage(static_cast<size_t>(options.Garbage));
  std::vector<std::thread> threads;
  auto start = TClock::now();
  for (int i = 0; i < options.Clients; ++i) {
    threads.emplace_back(RunGoodClient, std::cref(target), i, songs, options.ThinkMs,
                         std::cref(stop), std::ref(clients[static_cast<size_t>(i)]));
  }
  for (int i = 0; i < options.Garbage; ++i) {
    threads.emplace_back(RunGarbage, std::cref(target), options.Seed + static_cast<uint32_t>(i),
                         std::cref(stop), std::ref(garbage[static_cast<size_t>(i)]));
  }
  while (MsSince(start) < options.DurationS * 1000 && !monitor.Died()) {
    std::this_thread::sleep_for(50ms);
  }
  TLoadResult result;
  result.HeldAtEnd = holder.Connected();
  stop = true;
  holder.StopReplacing();
  result.Seconds = MsSince(start) / 1000;
  for (auto& thread : threads) thread.join();

  TClientResult& total = result.Clients;
  for (const auto& client : clients) {
    total.LatencyMs.insert(total.LatencyMs.end(), client.LatencyMs.begin(), client.LatencyMs.end());
    total.ServeMs.insert(total.ServeMs.end(), client.ServeMs.begin(), client.ServeMs.end());
    for (int c = 0; c < CommandCount; ++c) total.Served[c] += client.Served[c];
    for (int f = 0; f < FetchCount; ++f) total.Failures[f] += client.Failures[f];
  }
  for (const auto& one : garbage) {
    for (int g = 0; g < GarbageCount; ++g) {
      result.Garbage.Sent[g] += one.Sent[g];
      result.Garbage.Wrong[g] += one.Wrong[g];
    }
  }
  return result;
}

struct TDrainResult {
  std::optional<TServerState> After;  // none when the server has gone
  double Seconds = 0;
  double CpuPercent = 0;  // of one core, while draining
};

// Waits, for at most the drain time, until the server is back to its idle
// threads and open files. The idle connections stay open meanwhile: the server
// must end them itself.
TDrainResult Drain(const TOptions& options, const TServerState& before) {
  TDrainResult result;
  auto start = TClock::now();
  std::optional<TServerState> first = ReadServer(options.Pid);
  result.After = first;
  while (result.After &&
         (result.After->Threads != before.Threads || result.After->Files != before.Files) &&
         MsSince(start) < options.DrainS * 1000) {
    std::this_thread::sleep_for(100ms);
    result.After = ReadServer(options.Pid);
  }
  result.Seconds = MsSince(start) / 1000;
  if (first && result.After) {
    result.CpuPercent = 100 * (result.After->CpuS - first->CpuS) / std::max(result.Seconds, 0.1);
  }
  return result;
}

unsigned long long Count(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

void PrintClients(const TLoadResult& load) {
  const TClientResult& clients = load.Clients;
  std::printf(
      "served:         %llu good requests in %.1f s (%.0f/s):", Count(clients.LatencyMs.size()),
      load.Seconds, static_cast<double>(clients.LatencyMs.size()) / load.Seconds);
  for (int c = 0; c < CommandCount; ++c) {
    std::printf(" %s %llu", CommandNames[c], Count(clients.Served[c]));
  }
  std::printf("\nfailures:       %llu", Count(clients.FailureCount()));
  for (int f = 0; f < FetchCount; ++f) {
    if (clients.Failures[f]) std::printf(", %s %llu", FetchNames[f], Count(clients.Failures[f]));
  }
  double max = clients.LatencyMs.empty()
                   ? 0
                   : *std::max_element(clients.LatencyMs.begin(), clients.LatencyMs.end());
  std::printf("\nlatency:        p50 %.2f ms, p99 %.2f ms, max %.1f ms (from the connect)\n",
              Percentile(clients.LatencyMs, 0.50), Percentile(clients.LatencyMs, 0.99), max);
  double serveMax = clients.ServeMs.empty()
                        ? 0
                        : *std::max_element(clients.ServeMs.begin(), clients.ServeMs.end());
  std::printf(
      "serve time:     p50 %.2f ms, p99 %.2f ms, max %.1f ms (from the established connection)\n",
      Percentile(clients.ServeMs, 0.50), Percentile(clients.ServeMs, 0.99), serveMax);
}

void PrintIdleAndGarbage(const TIdleResult& idle, const TLoadResult& load, int heldAfterDrain) {
  std::printf("idle held:      %d at most, %d at the end of the load, %d after the drain wait\n",
              idle.Held, load.HeldAtEnd, heldAfterDrain);
  std::printf("idle closed by the server: %s\n", Range(idle.IdleLifetimesS).c_str());
  std::printf("dribblers closed by the server: %s\n", Range(idle.DribbleLifetimesS).c_str());
  std::printf("idle connect failures %llu, idle connections answered %llu\n",
              Count(idle.ConnectFailures), Count(idle.Answered));
  std::printf("garbage:");
  for (int g = 0; g < GarbageCount; ++g) {
    std::printf("%s %s %llu", g ? "," : "", GarbageNames[g], Count(load.Garbage.Sent[g]));
    if (load.Garbage.Wrong[g])
      std::printf(" (%llu answered wrongly)", Count(load.Garbage.Wrong[g]));
  }
  std::printf("\n");
}

void PrintTcp(std::map<std::string, long long> before, std::map<std::string, long long> after) {
  std::printf("listen queue:   %lld overflows, %lld drops, %lld SYN retransmits\n",
              after["ListenOverflows"] - before["ListenOverflows"],
              after["ListenDrops"] - before["ListenDrops"],
              after["TCPSynRetrans"] - before["TCPSynRetrans"]);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<TOptions> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    PrintUsage();
    return 2;
  }
  const TOptions& options = *parsed;
  if (options.Help) {
    PrintUsage();
    return 0;
  }
  std::optional<sockaddr_in> loopback = LoopbackTarget(options.Host, options.Port);
  if (!loopback) {
    std::fprintf(stderr, "soak: %s is no IPv4 loopback address\n", options.Host.c_str());
    return 2;
  }
  const sockaddr_in& target = *loopback;
  RaiseDescriptorLimit();

  std::optional<TBaseline> baseline = Prepare(target, options);
  if (!baseline) return 1;
  const TServerState& before = baseline->Server;
  std::printf(
      "soak: %.0f s, %d good clients (think %d ms), %d idle connections, %d dribblers, "
      "%d garbage clients; %d songs\n",
      options.DurationS, options.Clients, options.ThinkMs, options.Idle, options.Dribblers,
      options.Garbage, baseline->Songs);
  std::printf("server idle: %d threads, %.1f MiB resident, %d open files\n", before.Threads,
              MiB(before.RssKiB), before.Files);
  std::fflush(stdout);

  TMonitor monitor(options.Pid);
  TIdleHolder holder(target, options.Idle, options.Dribblers);
  double quietCpu = HoldIdle(options, before, holder, monitor);
  TLoadResult load = RunLoad(target, options, baseline->Songs, holder, monitor);
  TDrainResult drain = Drain(options, before);
  int heldAfterDrain = holder.Connected();
  holder.Release();
  monitor.Stop();
  std::optional<TServerState> last = ReadServer(options.Pid);
  const TIdleResult& idle = holder.Result();

  PrintClients(load);
  PrintIdleAndGarbage(idle, load, heldAfterDrain);
  PrintTcp(baseline->Tcp, ReadTcpCounters());
  const int threadCap = before.Threads + MaxConnectionThreads;
  // Every connection thread allowed, with its whole stack touched.
  const double rssCapMiB = options.RssCapMiB > 0
                               ? options.RssCapMiB
                               : MiB(before.RssKiB) + static_cast<double>(MaxConnectionThreads) *
                                                          ConnectionStackSize / (1 << 20);
  long peakRssKiB = std::max(monitor.PeakRssKiB(), last ? last->PeakRssKiB : 0);
  const std::optional<TServerState>& after = drain.After;
  std::printf("server threads: idle %d, peak %d, cap %d, after %d (%.1f s after the load)\n",
              before.Threads, monitor.PeakThreads(), threadCap, after ? after->Threads : -1,
              drain.Seconds);
  std::printf("server memory:  idle %.1f MiB, peak %.1f MiB, cap %.1f MiB\n", MiB(before.RssKiB),
              MiB(peakRssKiB), rssCapMiB);
  std::printf("server files:   before %d, after %d\n", before.Files, after ? after->Files : -1);
  std::printf("server CPU:     %.0f%% of a core while draining\n", drain.CpuPercent);

  TBars bars;
  // Latencies are figures, printed above: a busy machine raises them without
  // any fault. A stall shows as an answer that timed out, a failed request.
  uint64_t served = load.Clients.LatencyMs.size();
  uint64_t wrong = idle.Answered;
  for (uint64_t garbageWrong : load.Garbage.Wrong) wrong += garbageWrong;
  bars.Check(last.has_value() && !monitor.Died(), "no crash: the server is still running");
  bars.Check(served > 0 && load.Clients.FailureCount() == 0,
             Format("every good request got the page (%llu served, %llu failed)", Count(served),
                    Count(load.Clients.FailureCount())));
  bars.Check(wrong == 0,
             Format("garbage answered as it should, idle connections and dribblers not at all "
                    "(%llu wrong)",
                    Count(wrong)));
  bars.Check(quietCpu < QuietCpuBarPercent,
             Format("no busy loop: server CPU %.0f%% of a core < %.0f%% with only idle connections",
                    quietCpu, QuietCpuBarPercent));
  bars.Check(monitor.PeakThreads() <= threadCap,
             Format("peak threads %d <= %d", monitor.PeakThreads(), threadCap));
  bars.Check(MiB(peakRssKiB) <= rssCapMiB,
             Format("peak resident memory %.1f MiB <= %.1f MiB", MiB(peakRssKiB), rssCapMiB));
  bars.Check(after && after->Threads == before.Threads,
             Format("threads back to idle: %d -> %d within %.0f s", before.Threads,
                    after ? after->Threads : -1, options.DrainS));
  bars.Check(after && after->Files == before.Files,
             Format("open files back to idle: %d -> %d within %.0f s", before.Files,
                    after ? after->Files : -1, options.DrainS));
  return bars.AnyFailed() ? 1 : 0;
}
