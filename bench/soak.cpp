// A soak test of the running jukebox: for a bounded time it keeps good clients,
// idle connections, dribbling clients and a stream of malformed requests on the
// server at once, watches the server's threads and memory through /proc, and
// afterwards waits for the server's threads and open files to come back to
// their idle count. It prints the figures, then one PASS or FAIL line per bar,
// and exits 1 when a bar failed. The bars are about correctness only; the
// latencies are figures (bench/README.md has their goals).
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
// Traffic goes to 127.0.0.1 only; the run is bounded in time.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "http/Limits.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a connect whose first SYNs were dropped by a full listen
// queue (they are sent again after 1, 3 and 7 s): that is slowness, which the
// latency figures show. An answer that takes longer is a stall, a failure.
constexpr int ClientTimeoutMs = 10'000;
// Idle connections are opened at most this often: they come in a steady
// stream, as browsers open them, not as one burst.
constexpr auto IdleOpenInterval = 2ms;
constexpr auto DribbleInterval = 500ms;
constexpr double QuietCpuBarPercent = 10;

struct TOptions {
  pid_t Pid = 0;
  uint16_t Port = 80;
  double DurationS = 20;
  int Clients = 64;
  int Idle = 500;
  int Dribblers = 8;
  // A pause between two requests of one good client, so that the good load
  // alone does not saturate the machine: the latency then shows what the
  // server's own delays are, not the clients queueing for a core.
  int ThinkMs = 10;
  // The request deadline, and room for a loaded machine: the wait ends as soon
  // as the server is back to idle.
  double DrainS = RequestDeadlineMs / 1000.0 + 30;
};

constexpr const char* Usage =
    "usage: soak --pid PID [options]\n"
    "  --pid PID        the server's process (its threads, memory and files are read\n"
    "                   from /proc/PID)\n"
    "  --port PORT      its port on 127.0.0.1 (default 80)\n"
    "  --duration S     seconds of load (default 20, at most 3600)\n"
    "  --clients N      good clients (default 64, at most 512)\n"
    "  --idle N         idle connections held (default 500, at most 4000)\n"
    "  --dribblers N    clients that send their head one byte at a time (default 8)\n"
    "  --think MS       pause of each good client between two requests (default 10;\n"
    "                   0 saturates the machine)\n"
    "  --drain S        seconds the server has after the load to come back to its\n"
    "                   idle threads and files (default 40)\n"
    "Exit status: 0 when every bar passed, 1 when one failed, 2 on bad options.\n";

// Nothing when the soak goes on; else the status it exits with.
std::optional<int> ParseOptions(int argc, char** argv, TOptions& options) {
  TOptionParser parser("soak", Usage);
  parser.Number({"--pid"}, options.Pid, 1, std::numeric_limits<pid_t>::max());
  parser.Number<uint16_t>({"--port"}, options.Port, 1, 65535);
  parser.Seconds({"--duration"}, options.DurationS, 0.001, 3600);
  parser.Number({"--clients"}, options.Clients, 1, 512);
  parser.Number({"--idle"}, options.Idle, 0, 4000);
  parser.Number({"--dribblers"}, options.Dribblers, 0, 4000);
  parser.Number({"--think"}, options.ThinkMs, 0, 60'000);
  parser.Seconds({"--drain"}, options.DrainS, 0, 3600);
  std::optional<int> stop = parser.Parse(argc, argv);
  if (!stop && options.Pid == 0) return parser.Refuse("--pid is required");
  return stop;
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
  const std::string folder = "/proc/" + std::to_string(pid);
  TServerState state;
  std::ifstream status(folder + "/status");
  std::string key, value;
  while (status >> key && std::getline(status, value)) {
    std::istringstream fields(value);
    std::string letter;
    if (key == "State:" && fields >> letter && (letter == "Z" || letter == "X"))
      return std::nullopt;
    if (key == "Threads:") fields >> state.Threads;
    if (key == "VmRSS:") fields >> state.RssKiB;
    if (key == "VmHWM:") fields >> state.PeakRssKiB;
  }
  // /proc/PID/stat: the 14th and 15th fields, after the command in parentheses.
  std::ifstream stat(folder + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (state.Threads == 0 || close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double userTicks = 0, systemTicks = 0;
  fields >> userTicks >> systemTicks;
  state.CpuS = (userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++state.Files;
  }
  if (error) return std::nullopt;
  return state;
}

// Samples the server's threads and memory every 20 ms until stopped, keeping the peaks.
class TMonitor {
 public:
  explicit TMonitor(pid_t pid)
      : Thread([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::optional<TServerState> state = ReadServer(pid);
            if (!state) {
              Gone = true;
              return;
            }
            MaxThreads = std::max(MaxThreads.load(), state->Threads);
            MaxRssKiB = std::max({MaxRssKiB.load(), state->RssKiB, state->PeakRssKiB});
            std::this_thread::sleep_for(20ms);
          }
        }) {}

  void Stop() { Thread = std::jthread(); }

  std::atomic<bool> Gone{false};
  std::atomic<int> MaxThreads{0};
  std::atomic<long> MaxRssKiB{0};

 private:
  std::jthread Thread;  // last: it reads the fields above
};

// The listen-queue and SYN counters of this network namespace.
std::map<std::string, long long> ReadTcpCounters() {
  std::ifstream netstat("/proc/net/netstat");
  std::map<std::string, long long> counters;
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (!names.starts_with("TcpExt:")) continue;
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
// Requests

sockaddr_in Target;  // 127.0.0.1 at the server's port; set once in main

// A blocking socket connected to the server, whose sends and receives give up
// after ClientTimeoutMs; not open when the connect failed or timed out.
TFileDescriptor ConnectBlocking() {
  TFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{ClientTimeoutMs / 1000, (ClientTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&Target), sizeof Target) != 0) {
    fd.Close();
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  return SendRest(fd, bytes, sent) == TIo::Done;
}

// Reads into answer until the server closes the connection: Done then, WouldBlock
// when the receive time-out passed, Failed on a reset.
TIo ReadToEnd(int fd, std::string& answer) {
  return ReceiveRest(fd, [&answer](std::string_view bytes) { answer.append(bytes); });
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

enum TFetch { Fetched, ConnectFailed, SendFailed, Reset, AnswerTimedOut, NotPage, FetchCount };
constexpr const char* FetchNames[FetchCount] = {"fetched", "connect failed",   "send failed",
                                                "reset",   "answer timed out", "not the page"};

// One request on a new connection; Fetched when the answer was the whole page.
// connected, if given, tells when the connection was established.
TFetch FetchPage(const std::string& request, std::string& answer,
                 TClock::time_point* connected = nullptr) {
  answer.clear();
  TFileDescriptor fd = ConnectBlocking();
  if (!fd.IsOpen()) return ConnectFailed;
  if (connected) *connected = TClock::now();
  if (!SendAll(fd.Get(), request)) return SendFailed;
  switch (ReadToEnd(fd.Get(), answer)) {
    case TIo::Done:
      return IsPage(answer) ? Fetched : NotPage;
    case TIo::WouldBlock:
      return AnswerTimedOut;
    case TIo::Failed:
      break;
  }
  return Reset;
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
  void Add(const TClientResult& other) {
    LatencyMs.insert(LatencyMs.end(), other.LatencyMs.begin(), other.LatencyMs.end());
    ServeMs.insert(ServeMs.end(), other.ServeMs.begin(), other.ServeMs.end());
    for (int c = 0; c < CommandCount; ++c) Served[c] += other.Served[c];
    for (int f = 0; f < FetchCount; ++f) Failures[f] += other.Failures[f];
  }
};

std::string CommandRequest(TCommand command, uint64_t turn, int songs) {
  switch (command) {
    case Play:
      return Post("form_name=play\r\n");
    case Pause:
      return Post("form_name=pause\r\n");
    case ChangeSong:
      return Post("form_name=changesong\r\nsong_id=" +
                  std::to_string(turn / CommandCount % static_cast<uint64_t>(songs) + 1) + "\r\n");
    default:
      return GetRequest;
  }
}

void RunGoodClient(int index, int songs, int thinkMs, const std::atomic<bool>& stop,
                   TClientResult& result) {
  std::string answer;
  for (uint64_t turn = static_cast<uint64_t>(index); !stop; ++turn) {
    auto command = static_cast<TCommand>(turn % CommandCount);
    auto start = TClock::now();
    TClock::time_point connected;
    TFetch fetch = FetchPage(CommandRequest(command, turn, songs), answer, &connected);
    if (fetch == Fetched) {
      result.LatencyMs.push_back(static_cast<float>(MsSince(start)));
      result.ServeMs.push_back(static_cast<float>(MsSince(connected)));
      ++result.Served[command];
    } else if (!stop) {
      ++result.Failures[fetch];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(thinkMs));
  }
}

// ---------------------------------------------------------------------------
// Idle connections and dribblers, on one thread

struct TIdleResult {
  int Held = 0;                          // connected at once, at most
  std::vector<float> IdleLifetimesS;     // connect to the server's close
  std::vector<float> DribbleLifetimesS;  // the same, for dribblers
  uint64_t ConnectFailures = 0;
  uint64_t Answered = 0;  // closes that came with bytes: there should be none
};

// Slots 0..idle-1 hold idle connections, the rest dribblers. A slot whose
// connection the server closed is owed, and opened again at a steady pace.
class TIdleHolder {
 public:
  TIdleHolder(int idle, int dribblers)
      : Idle(static_cast<uint32_t>(idle)),
        Slots(Target, static_cast<size_t>(idle + dribblers),
              [this](uint32_t index, const TConnectionSlots::TSlot& ended,
                     TConnectionSlots::TEnd end) { Ended(index, ended, end); }),
        Thread([this] { Run(); }) {}
  ~TIdleHolder() { Release(); }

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
  // A head that never ends: dribblers send one byte of it per interval.
  static constexpr std::string_view DribbleHead =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dribble: "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  bool IsDribbler(uint32_t index) const { return index >= Idle; }

  // The server closed it, or the connect failed.
  void Ended(uint32_t index, const TConnectionSlots::TSlot& ended, TConnectionSlots::TEnd) {
    if (ended.Connected) {
      float lifetime = static_cast<float>(MsSince(*ended.Connected) / 1000);
      (IsDribbler(index) ? Outcome.DribbleLifetimesS : Outcome.IdleLifetimesS).push_back(lifetime);
    } else {
      ++Outcome.ConnectFailures;
    }
    if (ended.Received > 0) ++Outcome.Answered;
    if (Replacing) Owed.push_back(index);
  }

  // Counts the connections that are up, keeping the most seen at once.
  void CountConnected() {
    int connected = 0;
    for (uint32_t index = 0; index < Slots.Size(); ++index) {
      connected += Slots[index].Connected.has_value();
    }
    ConnectedNow = connected;
    Outcome.Held = std::max(Outcome.Held, connected);
  }

  void Dribble() {
    for (uint32_t index = Idle; index < Slots.Size(); ++index) {
      std::string_view sent = Slots[index].Request;
      if (Slots[index].Connected && sent.size() < DribbleHead.size()) {
        Slots[index].Request = DribbleHead.substr(0, sent.size() + 1);
        Slots.Send(index);
      }
    }
  }

  // Owed connections are opened at a steady pace; one owed for a while does
  // not make a burst.
  void Run() {
    for (uint32_t index = 0; index < Slots.Size(); ++index) Owed.push_back(index);
    auto nextOpen = TClock::now();
    auto nextDribble = TClock::now() + DribbleInterval;
    while (!Releasing) {
      bool owed = Replacing && !Owed.empty();
      if (!owed) {
        nextOpen = std::max(nextOpen, TClock::now());
      } else if (TClock::now() >= nextOpen) {
        uint32_t index = Owed.front();
        Owed.pop_front();
        if (!Slots.Open(index, {})) {
          ++Outcome.ConnectFailures;
          Owed.push_back(index);
        }
        nextOpen = std::max(nextOpen + IdleOpenInterval, TClock::now() - 4 * IdleOpenInterval);
      }
      Slots.Wait(owed ? 1 : 50);
      CountConnected();
      if (TClock::now() >= nextDribble) {
        nextDribble = TClock::now() + DribbleInterval;
        Dribble();
      }
    }
    for (uint32_t index = 0; index < Slots.Size(); ++index) Slots.Close(index);
  }

  // Belong to the holder's thread until Release has joined it.
  const uint32_t Idle;
  TConnectionSlots Slots;
  std::deque<uint32_t> Owed;  // slots to open (again), in turn
  TIdleResult Outcome;

  std::atomic<bool> Replacing{true};
  std::atomic<bool> Releasing{false};
  std::atomic<int> ConnectedNow{0};
  std::thread Thread;  // last: it uses everything above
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

std::string GarbageRequest(TGarbage kind, std::mt19937& random) {
  switch (kind) {
    case Random: {
      std::uniform_int_distribution<int> size(1, 4096), byte(0, 255);
      std::string bytes(static_cast<size_t>(size(random)), '\0');
      for (char& c : bytes) c = static_cast<char>(byte(random));
      return bytes;
    }
    case LongLine:
      return "GET / HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    case NegativeLength:
      return "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n";
    case HugeLength:
      return "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nform_name=play\r\n";
    case CutBody:
      return "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\nform_name=pa";
    default:
      return "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(64 * 1024, 'x');
  }
}

// Sends one malformed request and tells whether the server answered as it
// should: the page for a POST with a negative length (no body, no command),
// no byte at all for the others. Random bytes may get anything.
bool SendGarbage(TGarbage kind, std::mt19937& random) {
  TFileDescriptor fd = ConnectBlocking();
  if (!fd.IsOpen()) return false;
  // The server may close while a large request is still going out; that is
  // one of the right outcomes, so a failed send is not judged.
  SendAll(fd.Get(), GarbageRequest(kind, random));
  if (kind == Random || kind == CutBody) ::shutdown(fd.Get(), SHUT_WR);
  std::string answer;
  TIo end = ReadToEnd(fd.Get(), answer);
  if (end == TIo::WouldBlock) return false;
  if (kind == Random) return true;
  if (kind == NegativeLength) return end == TIo::Done && IsPage(answer);
  return answer.empty();
}

void RunGarbage(const std::atomic<bool>& stop, TGarbageResult& result) {
  std::mt19937 random(1);
  for (uint64_t turn = 0; !stop; ++turn) {
    auto kind = static_cast<TGarbage>(turn % GarbageCount);
    ++result.Sent[kind];
    if (!SendGarbage(kind, random) && !stop) ++result.Wrong[kind];
    std::this_thread::sleep_for(2ms);
  }
}

// ---------------------------------------------------------------------------
// The phases

// Waits until the condition holds, for at most timeout; whether it holds.
template <typename TCondition>
bool WaitUntil(TCondition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  auto deadline = TClock::now() + timeout;
  while (!condition()) {
    if (TClock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// What the server looked like before the load.
struct TBaseline {
  TServerState Server;
  int Songs = 1;
  std::map<std::string, long long> Tcp;
};

// Changes to the first song, plays and pauses it: the player's threads and
// files depend on its state (a paused song keeps its decoder, a song that has
// played to its end has none), so the baseline and the drain both count them
// with the player in this one state.
void CueFirstSongPaused() {
  std::string page;
  for (TCommand command : {ChangeSong, Play, Pause}) {
    FetchPage(CommandRequest(command, 0, 1), page);
  }
}

// Waits for the server, cues a song (so that its file is open before and after,
// and the audio engine has started what it starts), and waits until two
// samples in a row agree on its threads and open files.
std::optional<TBaseline> Prepare(const TOptions& options) {
  std::string page;
  if (!WaitUntil([&] { return FetchPage(GetRequest, page) == Fetched; }, 10s, 100ms)) {
    std::fprintf(stderr, "soak: the server on port %u does not answer\n", options.Port);
    return std::nullopt;
  }
  TBaseline baseline;
  int songs = 0;
  for (size_t at = page.find("name=\"song_id\""); at != std::string::npos;
       at = page.find("name=\"song_id\"", at + 1)) {
    ++songs;
  }
  baseline.Songs = std::max(1, songs);
  CueFirstSongPaused();
  std::optional<TServerState> last = ReadServer(options.Pid);
  std::this_thread::sleep_for(200ms);
  auto steady = [&] {
    std::optional<TServerState> now = ReadServer(options.Pid);
    bool same = now && last && now->Threads == last->Threads && now->Files == last->Files;
    last = now;
    return same || !now;
  };
  WaitUntil(steady, 10s, 200ms);
  if (!last) {
    std::fprintf(stderr, "soak: no process %d\n", static_cast<int>(options.Pid));
    return std::nullopt;
  }
  baseline.Server = *last;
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
  WaitUntil(
      [&] {
        std::optional<TServerState> now = ReadServer(options.Pid);
        return monitor.Gone || (now && holder.Connected() == options.Idle + options.Dribblers &&
                                now->Threads >= before.Threads + std::min(holder.Connected(),
                                                                          MaxConnectionThreads));
      },
      10s, 10ms);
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
TLoadResult RunLoad(const TOptions& options, int songs, TIdleHolder& holder,
                    const TMonitor& monitor) {
  std::atomic<bool> stop{false};
  std::vector<TClientResult> clients(static_cast<size_t>(options.Clients));
  TLoadResult result;
  std::vector<std::thread> threads;
  auto start = TClock::now();
  for (int i = 0; i < options.Clients; ++i) {
    threads.emplace_back(RunGoodClient, i, songs, options.ThinkMs, std::cref(stop),
                         std::ref(clients[static_cast<size_t>(i)]));
  }
  threads.emplace_back(RunGarbage, std::cref(stop), std::ref(result.Garbage));
  WaitUntil([&] { return monitor.Gone.load(); },
            std::chrono::milliseconds(static_cast<long>(options.DurationS * 1000)), 50ms);
  result.HeldAtEnd = holder.Connected();
  stop = true;
  holder.StopReplacing();
  result.Seconds = MsSince(start) / 1000;
  for (auto& thread : threads) thread.join();
  for (const auto& client : clients) result.Clients.Add(client);
  return result;
}

struct TDrainResult {
  std::optional<TServerState> After;  // none when the server has gone
  double Seconds = 0;
  double CpuPercent = 0;  // of one core, while draining
};

// Puts the player back into the baseline's state, then waits, for at most the
// drain time, until the server is back to its idle threads and open files, or
// below them: a paused output rests a few seconds later, closing its device,
// and takes the device's thread and files with it. The idle connections stay
// open meanwhile: the server must end them itself.
TDrainResult Drain(const TOptions& options, const TServerState& before) {
  CueFirstSongPaused();
  TDrainResult result;
  auto start = TClock::now();
  std::optional<TServerState> first = ReadServer(options.Pid);
  result.After = first;
  WaitUntil(
      [&] {
        result.After = ReadServer(options.Pid);
        return !result.After ||
               (result.After->Threads <= before.Threads && result.After->Files <= before.Files);
      },
      std::chrono::milliseconds(static_cast<long>(options.DrainS * 1000)), 100ms);
  result.Seconds = MsSince(start) / 1000;
  if (first && result.After) {
    result.CpuPercent = 100 * (result.After->CpuS - first->CpuS) / std::max(result.Seconds, 0.1);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Report

unsigned long long Count(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

double MiB(long kib) {
  return static_cast<double>(kib) / 1024;
}

std::string Range(std::vector<float> values) {
  if (values.empty()) return "none";
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  return Format("%zu, after %.1f..%.1f s (median %.1f s)", values.size(), *low, *high,
                Percentile(values, 0.5));
}

std::string Latencies(const std::vector<float>& values) {
  return Format("p50 %.2f ms, p99 %.2f ms, max %.1f ms", Percentile(values, 0.50),
                Percentile(values, 0.99), Percentile(values, 1.0));
}

void PrintLoad(const TLoadResult& load, const TIdleResult& idle, int heldAfterDrain) {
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
  std::printf("\nlatency:        %s (from the connect)\n", Latencies(clients.LatencyMs).c_str());
  std::printf("serve time:     %s (from the established connection)\n",
              Latencies(clients.ServeMs).c_str());
  std::printf("idle held:      %d at most, %d at the end of the load, %d after the drain wait\n",
              idle.Held, load.HeldAtEnd, heldAfterDrain);
  std::printf("idle closed by the server: %s\n", Range(idle.IdleLifetimesS).c_str());
  std::printf("dribblers closed by the server: %s\n", Range(idle.DribbleLifetimesS).c_str());
  std::printf("idle connect failures %llu, idle connections answered %llu\ngarbage:",
              Count(idle.ConnectFailures), Count(idle.Answered));
  for (int g = 0; g < GarbageCount; ++g) {
    std::printf("%s %s %llu", g ? "," : "", GarbageNames[g], Count(load.Garbage.Sent[g]));
    if (load.Garbage.Wrong[g])
      std::printf(" (%llu answered wrongly)", Count(load.Garbage.Wrong[g]));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (std::optional<int> stop = ParseOptions(argc, argv, options)) return *stop;
  Target = *LoopbackTarget("127.0.0.1", options.Port);
  RaiseDescriptorLimit();

  std::optional<TBaseline> baseline = Prepare(options);
  if (!baseline) return 1;
  const TServerState& before = baseline->Server;
  std::printf(
      "soak: %.0f s, %d good clients (think %d ms), %d idle connections, %d dribblers, "
      "1 garbage client; %d songs\n",
      options.DurationS, options.Clients, options.ThinkMs, options.Idle, options.Dribblers,
      baseline->Songs);
  std::printf("server idle: %d threads, %.1f MiB resident, %d open files\n", before.Threads,
              MiB(before.RssKiB), before.Files);
  std::fflush(stdout);

  TMonitor monitor(options.Pid);
  TIdleHolder holder(options.Idle, options.Dribblers);
  double quietCpu = HoldIdle(options, before, holder, monitor);
  TLoadResult load = RunLoad(options, baseline->Songs, holder, monitor);
  TDrainResult drain = Drain(options, before);
  int heldAfterDrain = holder.Connected();
  holder.Release();
  monitor.Stop();
  std::optional<TServerState> last = ReadServer(options.Pid);
  const TIdleResult& idle = holder.Result();

  PrintLoad(load, idle, heldAfterDrain);
  auto tcp = ReadTcpCounters();
  std::printf("listen queue:   %lld overflows, %lld drops, %lld SYN retransmits\n",
              tcp["ListenOverflows"] - baseline->Tcp["ListenOverflows"],
              tcp["ListenDrops"] - baseline->Tcp["ListenDrops"],
              tcp["TCPSynRetrans"] - baseline->Tcp["TCPSynRetrans"]);
  const int threadCap = before.Threads + MaxConnectionThreads;
  // Every connection thread allowed, with its whole stack touched.
  const double rssCapMiB = MiB(before.RssKiB) + static_cast<double>(MaxConnectionThreads) *
                                                    ConnectionStackSize / (1 << 20);
  long peakRssKiB = std::max(monitor.MaxRssKiB.load(), last ? last->PeakRssKiB : 0);
  const std::optional<TServerState>& after = drain.After;
  int threadsAfter = after ? after->Threads : -1, filesAfter = after ? after->Files : -1;
  std::printf("drain:          %.1f s after the load, server CPU %.0f%% of a core meanwhile\n",
              drain.Seconds, drain.CpuPercent);

  // Latencies are figures, printed above: a busy machine raises them without
  // any fault. A stall shows as an answer that timed out, a failed request.
  uint64_t served = load.Clients.LatencyMs.size();
  uint64_t wrong = idle.Answered;
  for (uint64_t garbageWrong : load.Garbage.Wrong) wrong += garbageWrong;
  bool failed = false;
  auto check = [&failed](bool passed, const std::string& text) {
    std::printf("%s %s\n", passed ? "PASS" : "FAIL", text.c_str());
    failed = failed || !passed;
  };
  check(last && !monitor.Gone, "no crash: the server is still running");
  check(served > 0 && load.Clients.FailureCount() == 0,
        Format("every good request got the page (%llu served, %llu failed)", Count(served),
               Count(load.Clients.FailureCount())));
  check(wrong == 0, Format("garbage answered as it should, idle connections and dribblers not "
                           "at all (%llu wrong)",
                           Count(wrong)));
  check(quietCpu < QuietCpuBarPercent,
        Format("no busy loop: server CPU %.0f%% of a core < %.0f%% with only idle connections",
               quietCpu, QuietCpuBarPercent));
  check(monitor.MaxThreads <= threadCap,
        Format("peak threads %d <= %d", monitor.MaxThreads.load(), threadCap));
  check(MiB(peakRssKiB) <= rssCapMiB,
        Format("peak resident memory %.1f MiB <= %.1f MiB", MiB(peakRssKiB), rssCapMiB));
  check(threadsAfter >= 0 && threadsAfter <= before.Threads,
        Format("threads back to idle: %d -> %d within %.0f s", before.Threads, threadsAfter,
               options.DrainS));
  check(filesAfter >= 0 && filesAfter <= before.Files,
        Format("open files back to idle: %d -> %d within %.0f s", before.Files, filesAfter,
               options.DrainS));
  return failed ? 1 : 0;
}
