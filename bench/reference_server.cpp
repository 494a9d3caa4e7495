// A minimal server of the jukebox's shape, the yardstick of bench/run-bench: it
// answers every request with the bytes of one page file, after the head that
// the jukebox sends an HTTP/1.1 request (the request's version is not looked
// at: the load client always asks in HTTP/1.1). Its main loop polls
// the listening socket, accepts one connection per pass and starts a new
// thread with a small stack for it; the thread reads the request head (and a
// POST's body), sends the page in one call where the socket takes it, closes,
// and ends; the main loop reaps the threads that have ended. No pool, no reuse,
// the jukebox's listen backlog and bounds: what it answers per second is what
// a server of this shape can do on the machine.
//
// It binds port (default 8081) on the any-address; run it where nothing else
// can reach it (bench/run-bench runs it in a private network namespace).

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "BenchSupport.h"
#include "http/AnswerHead.h"
#include "http/Limits.h"

namespace {

// The lingering close: when request bytes are left unread, the sending side is
// ended and what the client still sends is dropped, for at most this long and
// this much, so that closing does not reset the connection under the answer.
constexpr int LingerTimeMs = 1000;
constexpr size_t LingerBytes = 64 * 1024;
// The request head is read into one buffer of this size.
constexpr size_t MaxHeadBytes = 8 * 1024;

struct TOptions {
  std::string PagePath;
  uint16_t Port = 8081;
};

constexpr const char* Usage =
    "usage: reference_server --page FILE [--port PORT]\n"
    "  --page FILE   the bytes every request is answered with, after the head\n"
    "  --port PORT   port on the any-address (default 8081)\n"
    "Runs until it is stopped.\n";

// Nothing when the server goes on; else the status it exits with.
std::optional<int> ParseOptions(int argc, char** argv, TOptions& options) {
  TOptionParser parser("reference_server", Usage);
  parser.Text({"--page"}, options.PagePath);
  parser.Number<uint16_t>({"--port"}, options.Port, 1, 65535);
  std::optional<int> stop = parser.Parse(argc, argv);
  if (!stop && options.PagePath.empty()) return parser.Refuse("--page is required");
  return stop;
}

int MillisecondsUntil(TClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Waits for events on fd until the deadline; false when it passed.
bool WaitFor(int fd, short events, TClock::time_point deadline) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// One receive, waiting only when nothing has arrived yet: the count, or 0 at
// the peer's close, on a failure or when the deadline passed.
size_t Receive(int fd, char* buffer, size_t size, TClock::time_point deadline) {
  for (TIo stopped;;) {
    if (size_t received = ReceiveOnce(fd, buffer, size, stopped)) return received;
    if (stopped != TIo::WouldBlock || !WaitFor(fd, POLLIN, deadline)) return 0;
  }
}

// Sends all of bytes, in one call when the socket has room for them.
bool Send(int fd, std::string_view bytes, TClock::time_point deadline) {
  for (size_t sent = 0;;) {
    TIo io = SendRest(fd, bytes, sent);
    if (io != TIo::WouldBlock) return io == TIo::Done;
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
  }
}

std::string Lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A POST's Content-Length, 0 for other requests or without one; names in a
// head may come in any case.
long long BodyLength(std::string_view head) {
  if (Lowered(head.substr(0, 5)) != "post ") return 0;
  std::string lower = Lowered(head);
  size_t at = lower.find("\ncontent-length: ");
  return at == std::string::npos ? 0 : std::atoll(lower.c_str() + at + 17);
}

// Reads one request: the head, and a POST's body. True when it came whole
// within the deadline; unread tells whether bytes past it were received.
bool ReadRequest(int fd, TClock::time_point deadline, bool& unread) {
  char buffer[MaxHeadBytes];
  size_t have = 0, headEnd = std::string_view::npos;
  while (headEnd == std::string_view::npos) {
    if (have == sizeof buffer) return false;
    size_t received = Receive(fd, buffer + have, sizeof buffer - have, deadline);
    if (received == 0) return false;
    size_t from = have < 3 ? 0 : have - 3;
    have += received;
    std::string_view bytes(buffer, have);
    for (size_t at = bytes.find('\n', from); at != std::string_view::npos;
         at = bytes.find('\n', at + 1)) {
      if (at + 1 < have && bytes[at + 1] == '\n') headEnd = at + 2;
      if (at + 2 < have && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') headEnd = at + 3;
      if (headEnd != std::string_view::npos) break;
    }
  }
  std::string_view head(buffer, headEnd);
  long long body = BodyLength(head);
  if (body > MaxBodyLength) return false;
  // Body bytes still to come; below 0 when bytes past the request came too.
  long long missing = std::max(body, 0LL) - static_cast<long long>(have - headEnd);
  unread = missing < 0;
  char discard[4096];
  while (missing > 0) {
    size_t received = Receive(fd, discard, std::min<size_t>(sizeof discard, missing), deadline);
    if (received == 0) return false;
    missing -= static_cast<long long>(received);
  }
  return true;
}

// Closes at once, or lingers when the client has bytes in flight that were not
// read: closing over unread bytes would reset the connection.
void Close(TFileDescriptor& socket, bool unread) {
  int waiting = 0;
  if (!unread && (::ioctl(socket.Get(), FIONREAD, &waiting) != 0 || waiting == 0)) {
    socket.Close();
    return;
  }
  ::shutdown(socket.Get(), SHUT_WR);
  auto deadline = TClock::now() + std::chrono::milliseconds(LingerTimeMs);
  char discard[4096];
  for (size_t drained = 0; drained < LingerBytes;) {
    size_t received = Receive(socket.Get(), discard, sizeof discard, deadline);
    if (received == 0) break;
    drained += received;
  }
  socket.Close();
}

// One connection thread's state; its node in the server's list stays put
// until the thread has ended and been reaped.
struct TConnectionThread {
  TFileDescriptor Socket;
  const std::string* Page = nullptr;
  int EndSignal = -1;
  pthread_t Handle{};
  std::atomic<bool> Running{true};
};

void* Serve(void* argument) {
  auto& connection = *static_cast<TConnectionThread*>(argument);
  auto deadline = TClock::now() + std::chrono::milliseconds(RequestDeadlineMs);
  bool unread = false;
  if (ReadRequest(connection.Socket.Get(), deadline, unread)) {
    Send(connection.Socket.Get(), *connection.Page,
         TClock::now() + std::chrono::milliseconds(SendTimeoutMs));
  }
  Close(connection.Socket, unread);
  int signal = connection.EndSignal;
  connection.Running.store(false, std::memory_order_release);  // the node may go from here on
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal, &one, sizeof one);
  return nullptr;
}

class TServer {
 public:
  TServer(std::string page, TFileDescriptor listener)
      : Page(std::move(page)),
        Listener(std::move(listener)),
        EndSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  [[noreturn]] void Run() {
    for (;;) {
      pollfd sources[2] = {{EndSignal.Get(), POLLIN, 0}, {-1, POLLIN, 0}};
      if (static_cast<int32_t>(Threads.size()) < MaxConnectionThreads) {
        sources[1].fd = Listener.Get();
      }
      if (::poll(sources, 2, -1) <= 0) continue;
      if (sources[1].revents & POLLIN) AcceptOne();
      if (sources[0].revents & POLLIN) Reap();
    }
  }

 private:
  void AcceptOne() {
    // Sends and receives do not block; where they find no room or nothing, the
    // thread waits in poll until the deadline, as the jukebox does.
    TFileDescriptor client(
        ::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.IsOpen()) return;
    TConnectionThread& thread = Threads.emplace_back();
    thread.Socket = std::move(client);
    thread.Page = &Page;
    thread.EndSignal = EndSignal.Get();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ConnectionStackSize);
    if (pthread_create(&thread.Handle, &attributes, Serve, &thread) != 0) Threads.pop_back();
    pthread_attr_destroy(&attributes);
  }

  void Reap() {
    uint64_t count;
    [[maybe_unused]] ssize_t ignored = ::read(EndSignal.Get(), &count, sizeof count);
    for (auto thread = Threads.begin(); thread != Threads.end();) {
      if (thread->Running.load(std::memory_order_acquire)) {
        ++thread;
        continue;
      }
      pthread_detach(thread->Handle);
      thread = Threads.erase(thread);
    }
  }

  const std::string Page;
  TFileDescriptor Listener;
  TFileDescriptor EndSignal;
  std::list<TConnectionThread> Threads;  // started and not yet reaped, in start order
};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TFileDescriptor Listen(uint16_t port) {
  TFileDescriptor listener(
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!listener.IsOpen()) return listener;
  int reuse = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), ListenBacklog) != 0) {
    listener.Close();
  }
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (std::optional<int> stop = ParseOptions(argc, argv, options)) return *stop;
  std::optional<std::string> page = ReadFile(options.PagePath);
  if (!page) {
    std::fprintf(stderr, "reference_server: cannot read %s\n", options.PagePath.c_str());
    return 1;
  }
  TFileDescriptor listener = Listen(options.Port);
  if (!listener.IsOpen()) {
    std::perror("reference_server: listen");
    return 1;
  }
  RaiseDescriptorLimit();
  // The head of tolvane's answer to a client that accepts no coding.
  std::string answer(TAnswerHead("HTTP/1.1", page->size(), TBodyCoding::Identity).Bytes());
  answer += *page;
  TServer server(std::move(answer), std::move(listener));
  server.Run();
}
