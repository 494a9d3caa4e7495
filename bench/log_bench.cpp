// The log while standard output is held: the time a command takes through the
// whole server (connect to close, a change of song on the real player), with
// the log's standard output a pipe that a reader drains, and a pipe that nobody
// reads, beside each other; then a minute of changes of song with the output
// held: how many, the most bytes of lines the log held, the lines dropped, and
// the resident memory the process gained meanwhile.
//
// The songs are two copies of a test fixture under names as long as those of
// live recordings (so that each line is long, and the bound is reached soon),
// in a fresh folder under /tmp. The player plays on SDL's dummy output. The
// figures go to what standard output was at the start.
//
//   log_bench [--commands N] [--seconds S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "http/WebServer.h"
#include "platform/Log.h"
#include "player/Playback.h"
#include "web/RequestHandler.h"

namespace fs = std::filesystem;

namespace {

const std::u16string LongName =
    u"Symphony No. 9 in D minor, Op. 125 - IV. Presto - Allegro assai (Live at the Hall, "
    u"recorded on a rainy evening in the autumn of that year)";

// The kilobytes the process holds in memory now (VmRSS).
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Posts body to the server on loopback and reads the answer to its close; the
// milliseconds it took, or a negative value when it failed.
double Command(int port, const std::string& body) {
  TClock::time_point start = TClock::now();
  TFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  timeval limit{10, 0};  // a command held that long is what this program measures not to happen
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  if (SendRest(fd.Get(), request, sent) != TIo::Done) return -1;
  uint64_t received = 0;
  if (ReceiveRest(fd.Get(), [&](std::string_view piece) { received += piece.size(); }) !=
          TIo::Done ||
      received == 0) {
    return -1;
  }
  return MsSince(start);
}

// The lines that came through the log's output, and those that its notices
// count as dropped.
struct TCount {
  size_t Lines = 0;
  size_t Dropped = 0;
};

// Standard output into a pipe of its own, drained by a reader while it is
// read. The reader counts the lines as they come and keeps only a partial
// one, so that its own memory stays out of the figures.
class TPipedOutput {
 public:
  explicit TPipedOutput(bool read) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::exit(1);
    ReadEnd = TFileDescriptor(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    if (read) Drain();
  }
  // The log's lines written out, standard output goes to /dev/null; what came.
  TCount Finish() {
    if (!Reader.joinable()) Drain();
    TApp::WriteOut(TClock::now() + std::chrono::seconds(10));
    TFileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.Get(), STDOUT_FILENO);
    Reader.join();
    return Count;
  }

 private:
  void Drain() {
    Reader = std::thread([this] {
      static const std::string notice = "<<ERROR>> Log.Write( ";
      std::string pending;
      char buffer[65536];
      for (ssize_t n; (n = ::read(ReadEnd.Get(), buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
          if (pending.compare(start, notice.size(), notice) == 0) {
            Count.Dropped += std::stoul(pending.substr(start + notice.size()));
          } else {
            ++Count.Lines;
          }
        }
        pending.erase(0, start);
      }
    });
  }

  TFileDescriptor ReadEnd;
  std::thread Reader;
  TCount Count;  // the reader's until it has ended
};

struct TTimes {
  std::vector<double> Ms;
  int Failed = 0;
};

struct TServer {
  std::unique_ptr<TWebServer> Server;
  std::atomic<bool> Stop{false};
  std::thread Loop;
  std::vector<TSong*> Songs;
  size_t Next = 0;

  std::string NextChange() {
    TSong* song = Songs[Next++ % Songs.size()];
    return "form_name=changesong\r\nsong_id=" + std::to_string(song->ID) + "\r\n";
  }
};

TTimes Run(TServer& server, int commands) {
  TTimes times;
  for (int i = 0; i < commands; ++i) {
    double ms = Command(server.Server->Port(), server.NextChange());
    if (ms < 0) {
      ++times.Failed;
    } else {
      times.Ms.push_back(ms);
    }
  }
  return times;
}

void PrintTimes(FILE* out, const char* label, const TTimes& times) {
  std::fprintf(out, "%-28s %8zu %8.3f %8.3f %8.3f %6d\n", label, times.Ms.size(),
               Percentile(times.Ms, 0.5), Percentile(times.Ms, 0.99), Percentile(times.Ms, 1.0),
               times.Failed);
}

struct TMinute {
  TTimes Times;
  size_t MostHeld = 0;
  TCount Came;
  long ResidentBefore = 0;
  long ResidentMost = 0;
};

TMinute RunFor(TServer& server, double seconds, bool held) {
  TMinute minute;
  minute.ResidentBefore = minute.ResidentMost = ResidentKb();
  TPipedOutput output(!held);
  TApp::TakeMostHeld();
  TClock::time_point start = TClock::now();
  while (MsSince(start) < seconds * 1000) {
    TTimes some = Run(server, 100);
    minute.Times.Ms.insert(minute.Times.Ms.end(), some.Ms.begin(), some.Ms.end());
    minute.Times.Failed += some.Failed;
    minute.ResidentMost = std::max(minute.ResidentMost, ResidentKb());
  }
  minute.MostHeld = TApp::TakeMostHeld();
  minute.Came = output.Finish();
  return minute;
}

}  // namespace

int main(int argc, char** argv) {
  int commands = 2000;
  double seconds = 60;
  TOptionParser options("log_bench", "log_bench [--commands N] [--seconds S]");
  options.Number({"--commands"}, commands, 1, 1000000);
  options.Seconds({"--seconds"}, seconds, 1, 3600);
  if (std::optional<int> status = options.Parse(argc, argv)) return *status;

  FILE* figures = ::fdopen(::dup(STDOUT_FILENO), "w");
  fs::path folder = fs::temp_directory_path() / ("log-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "mp3");
  const char* fixtures[] = {"noise-a.mp3", "noise-b.mp3"};
  for (int i = 0; i < 2; ++i) {
    fs::copy_file(fs::path(TOLVANE_PLAYER_FIXTURES) / fixtures[i],
                  folder / "mp3" / (LongName + u" (" + char16_t(u'1' + i) + u").mp3"));
  }
  fs::current_path(folder);
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);

  TServer server;
  {
    TPipedOutput startUp(true);
    SongList = std::make_unique<TSongList>();
    TModule::LogFunc = TApp::Log;
    TMusicPlayer::Init();
    for (const auto& song : *SongList) server.Songs.push_back(song.get());
    server.Server = TWebServer::Create(0, MakeRequestHandler(*SongList));
    startUp.Finish();
  }
  if (server.Songs.empty() || server.Server->Port() == 0) {
    std::fprintf(stderr, "log_bench: no songs or no server\n");
    return 1;
  }
  server.Loop = std::thread([&] {
    while (!server.Stop.load()) {
      server.Server->WaitForConnection(100);
      server.Server->Update();
    }
  });

  std::fprintf(figures, "%-28s %8s %8s %8s %8s %6s\n", "standard output", "commands", "p50 ms",
               "p99 ms", "max ms", "failed");
  TTimes read, held;
  {
    TPipedOutput output(true);
    Run(server, commands / 10);  // warm-up
    read = Run(server, commands);
    output.Finish();
  }
  {
    TPipedOutput output(false);
    held = Run(server, commands);
    output.Finish();
  }
  PrintTimes(figures, "read (a reader drains it)", read);
  PrintTimes(figures, "held (nobody reads it)", held);

  // A minute of changes of song, one after another, with the output read and
  // then held.
  std::fprintf(figures, "\n%.0f s of changes of song, one after another:\n", seconds);
  for (bool heldOutput : {false, true}) {
    TMinute minute = RunFor(server, seconds, heldOutput);
    PrintTimes(figures, heldOutput ? "held" : "read", minute.Times);
    std::fprintf(figures,
                 "  the log held at most %zu bytes of lines (bound %zu); %zu lines came, %zu "
                 "dropped, counted in the notices; resident memory %ld KiB before, %ld KiB at "
                 "most (+%ld KiB)\n",
                 minute.MostHeld, TApp::LogBound, minute.Came.Lines, minute.Came.Dropped,
                 minute.ResidentBefore, minute.ResidentMost,
                 minute.ResidentMost - minute.ResidentBefore);
  }

  server.Stop = true;
  server.Loop.join();
  std::fflush(figures);
  fs::current_path("/");
  fs::remove_all(folder);
  // The player's threads and the log's writer end with the process.
  std::_Exit(0);
}
