// The kernel's queue of connections not yet accepted, under a burst: Update
// accepts one connection per pass, so the queue must hold a whole burst until
// the main loop gets to it. The listen-queue overflows are counted per network
// namespace, so the test runs in a private one (run-in-network-namespace.sh)
// and skips itself elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "http/WebServer.h"

namespace {

using TClock = std::chrono::steady_clock;

// The namespace's count of connections dropped because a listen queue was full.
long long ListenOverflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream nameFields(names), valueFields(values);
    std::string name, prefix;
    long long value = 0;
    nameFields >> prefix;
    valueFields >> prefix;
    while (nameFields >> name && valueFields >> value) {
      if (name == "ListenOverflows") return value;
    }
  }
  ADD_FAILURE() << "no ListenOverflows counter in /proc/net/netstat";
  return -1;
}

// A client that connects without blocking, sends its request once connected,
// and reads the answer to the end.
struct TBurstClient {
  int Fd = -1;
  bool Sent = false;
  bool Done = false;
  std::string Answer;

  explicit TBurstClient(int port) : Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~TBurstClient() {
    if (Fd >= 0) ::close(Fd);
  }
  TBurstClient(const TBurstClient&) = delete;
  TBurstClient& operator=(const TBurstClient&) = delete;

  short Wanted() const { return Sent ? POLLIN : POLLOUT; }

  void Progress(short events) {
    if (!Sent && (events & POLLOUT)) {
      static constexpr char Request[] = "GET / HTTP/1.1\r\n\r\n";
      Sent = ::send(Fd, Request, sizeof Request - 1, MSG_NOSIGNAL) == sizeof Request - 1;
      return;
    }
    char buffer[256];
    ssize_t received;
    while ((received = ::recv(Fd, buffer, sizeof buffer, 0)) > 0) {
      Answer.append(buffer, static_cast<size_t>(received));
    }
    Done = received == 0;
  }
};

TEST(Backlog, ABurstOfConnectsIsAnsweredWithoutListenOverflows) {
  if (!std::getenv("TOLVANE_IN_NETWORK_NAMESPACE")) {
    GTEST_SKIP() << "needs a private network namespace: run-in-network-namespace.sh";
  }
  constexpr int Burst = 64;
  long long overflowsBefore = ListenOverflows();
  auto server = TWebServer::Create(0, [](TSession& session) {
    session.SendLine(u"ok");
    return 0;
  });
  ASSERT_TRUE(server->IsListening());

  // Every connect goes out before the server accepts the first.
  std::vector<std::unique_ptr<TBurstClient>> clients;
  for (int i = 0; i < Burst; ++i) clients.push_back(std::make_unique<TBurstClient>(server->Port()));

  // A connect whose SYN was dropped is retried after 1 s, then 3 s more: the
  // bound lets those arrive, so that the overflow count, not a time, decides.
  auto deadline = TClock::now() + std::chrono::seconds(8);
  int done = 0;
  while (done < Burst && TClock::now() < deadline) {
    server->Update();
    std::vector<pollfd> waiting;
    std::vector<TBurstClient*> owners;
    for (auto& client : clients) {
      if (client->Done) continue;
      waiting.push_back({client->Fd, client->Wanted(), 0});
      owners.push_back(client.get());
    }
    if (::poll(waiting.data(), waiting.size(), 1) <= 0) continue;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      owners[i]->Progress(waiting[i].revents);
      done += owners[i]->Done ? 1 : 0;
    }
  }

  const std::string answer = AnswerHead("HTTP/1.1") + "ok\r\n";
  int answered = 0;
  for (const auto& client : clients) answered += client->Answer == answer ? 1 : 0;
  EXPECT_EQ(answered, Burst);
  EXPECT_EQ(ListenOverflows() - overflowsBefore, 0);
}

}  // namespace
