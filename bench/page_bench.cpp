// The page's own costs, without the network: the time to render and compress
// the page at start-up, and the CPU time of one answer (the sending thread's,
// kernel copy included) as it is, as gzip, and as the first gzip answer after
// a change of song, which builds the new page version. The answers go to a
// local socket whose other end a second thread drains.
//
//   page_bench [SONGS...]   (default: 1000 10000 100000)

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/Session.h"
#include "player/Catalogue.h"
#include "player/Playback.h"
#include "web/Page.h"

namespace {

double ThreadCpuUs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// One answer to request over a socket pair; returns the sending thread's CPU
// time in us for the page, and sets bytes to what went out.
double AnswerCpuUs(const TPage& page, const std::string& request, size_t& bytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  size_t received = 0;
  std::thread drain([client = ends[0], &request, &received] {
    if (::write(client, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      std::abort();
    }
    ::shutdown(client, SHUT_WR);
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(client, buffer, sizeof buffer)) > 0;) received += got;
    ::close(client);
  });
  TSession session;
  session.Connection = TConnection::Create(TConnectedSocket(TFileDescriptor(ends[1])));
  if (session.ReadIncData() != 1) std::abort();
  double start = ThreadCpuUs();
  SendPage(session, page);
  double spent = ThreadCpuUs() - start;
  session.Connection->Close();
  drain.join();
  bytes = received;
  return spent;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Measure(int count) {
  SongList = std::make_unique<TSongList>();
  for (int i = 1; i <= count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Artist %d - Song Title %04d.mp3", i % 37, i);
    SongList->push_back(TSong::Numbered(i, SongFolder + FromUtf8(name)));
  }
  auto began = std::chrono::steady_clock::now();
  TPage page(*SongList);
  double startupMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();

  const std::string identity = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string gzip = "GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n";
  constexpr int Rounds = 15;
  std::vector<double> identityUs, gzipUs, firstUs;
  size_t identityBytes = 0, gzipBytes = 0;
  for (int round = 0; round < Rounds; ++round) {
    // A change of song: the first answer builds the version, later ones reuse it.
    TMusicPlayer::SetSong((*SongList)[static_cast<size_t>(round) % SongList->size()].get());
    size_t bytes = 0;
    firstUs.push_back(AnswerCpuUs(page, gzip, bytes));
    gzipUs.push_back(AnswerCpuUs(page, gzip, gzipBytes));
    identityUs.push_back(AnswerCpuUs(page, identity, identityBytes));
  }
  std::printf("%7d %10zu %9zu %8.1f %10.1f %10.1f %12.1f %6.2f %6.2f\n", count, identityBytes,
              gzipBytes, startupMs, Median(identityUs), Median(gzipUs), Median(firstUs),
              Median(firstUs) / Median(identityUs), Median(gzipUs) / Median(identityUs));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};
  std::printf("%7s %10s %9s %8s %10s %10s %12s %6s %6s\n", "songs", "identity", "gzip", "page ms",
              "id cpu us", "gz cpu us", "1st gz cpu", "1st/id", "gz/id");
  for (int count : counts) {
    if (count < 1) {
      std::fprintf(stderr, "usage: page_bench [SONGS...] (each at least 1)\n");
      return 2;
    }
    Measure(count);
  }
  std::printf(
      "(answers in bytes with their head; page ms: rendering and compressing the page\n"
      " at start-up; cpu: the sending thread's CPU time per answer, medians of 15;\n"
      " 1st gz: the first gzip answer after a change of song)\n");
}
