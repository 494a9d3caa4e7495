#include "platform/PipeOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"

namespace {

// SIGPIPE alone, which a write into a pipe without a reader raises.
sigset_t PipeSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  return signals;
}

}  // namespace

struct TPipeOutput::TPipe {
  TPipe(std::string path, size_t chunkBytes, TMix mix)
      : Path(std::move(path)), ChunkBytes(chunkBytes), Mix(std::move(mix)) {}

  bool Open();
  void Close();
  // The pipe, opened for writing without blocking once a reader holds it;
  // none when there is no pipe at the path or no reader came within ReaderWait.
  TFileDescriptor OpenForWriting() const;
  // The writer thread: mixes and writes chunks until the output closes or
  // its reader goes.
  void Write(std::stop_token stop);
  // Waits until the pipe has room; false when the reader has gone (Gone is
  // set) or the output closes.
  bool AwaitRoom(std::stop_token stop);
  // Writes the whole chunk, waiting for room; false as AwaitRoom.
  bool WriteChunk(const uint8_t* chunk, size_t length, std::stop_token stop);

  const std::string Path;
  const size_t ChunkBytes;
  const TMix Mix;
  // Open, Close and the destructor run on one thread at a time (the keeper's
  // or start-up's); the writer thread reads Pipe and Wake and sets Gone.
  TFileDescriptor Pipe;
  // Written by Close to wake the writer from its wait for room.
  TFileDescriptor Wake;
  std::atomic<bool> Gone{false};
  std::jthread Writer;
};

std::optional<std::string> TPipeOutput::PathFromEnvironment() {
  const char* path = std::getenv(PathVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

TPipeOutput::TPipeOutput(std::string path, size_t chunkBytes, TMix mix)
    : Pipe(std::make_unique<TPipe>(std::move(path), chunkBytes, std::move(mix))) {}

TPipeOutput::~TPipeOutput() {
  Close();
}

bool TPipeOutput::Open() {
  return Pipe->Open();
}

void TPipeOutput::Close() {
  Pipe->Close();
}

bool TPipeOutput::Lost() const {
  return Pipe->Pipe.IsOpen() && Pipe->Gone.load();
}

bool TPipeOutput::TPipe::Open() {
  Close();
  TFileDescriptor pipe = OpenForWriting();
  if (!pipe.IsOpen()) return false;
  // The default 64 KiB would put the writer 0.37 s ahead of its reader. A pipe
  // that holds more than this of an earlier writer keeps its size: the writer
  // is ahead by that much more until its reader is replaced.
  ::fcntl(pipe.Get(), F_SETPIPE_SZ, PipeBytes);
  TFileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.IsOpen()) return false;
  Pipe = std::move(pipe);
  Wake = std::move(wake);
  Gone = false;
  try {
    Writer = std::jthread([this](std::stop_token stop) { Write(stop); });
  } catch (const std::system_error&) {
    Pipe.Close();
    Wake.Close();
    return false;
  }
  return true;
}

TFileDescriptor TPipeOutput::TPipe::OpenForWriting() const {
  // Whatever else is at the path is left untouched: opening a device may act
  // on it, and only a pipe paces the writer. O_PATH opens nothing yet, and
  // holds the very pipe that was looked at, whatever the path turns into.
  TFileDescriptor node(::open(Path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!node.IsOpen() || ::fstat(node.Get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
  const std::string same = "/proc/self/fd/" + std::to_string(node.Get());
  // No O_CREAT anywhere: a pipe that is gone is never replaced by a file that
  // grows. Without blocking, a pipe that nobody reads fails at once (ENXIO).
  TFileDescriptor pipe(::open(same.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (pipe.IsOpen() || errno != ENXIO) return pipe;
  // A reader may hold the pipe only while something writes into it: Snapcast's
  // server closes its end when it finds no writer, and opens it again every
  // 100 ms. A blocking open meets such a reader, so it is tried for a while.
  std::future<int> opening;
  try {
    opening = std::async(std::launch::async,
                         [same] { return ::open(same.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY); });
  } catch (const std::system_error&) {
    return {};
  }
  if (opening.wait_for(ReaderWait) == std::future_status::ready) {
    pipe.Reset(opening.get());
    if (pipe.IsOpen() && ::fcntl(pipe.Get(), F_SETFL, O_WRONLY | O_NONBLOCK) != 0) pipe.Close();
    return pipe;
  }
  // No reader came: one of the output's own ends the wait, on the same pipe.
  // Should even that fail (no descriptor left), the open waits until a reader
  // comes; the thread that opens the output alone waits.
  TFileDescriptor ownReader(::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  TFileDescriptor unwanted(opening.get());
  return {};
}

void TPipeOutput::TPipe::Close() {
  if (Writer.joinable()) {
    Writer.request_stop();
    const uint64_t wake = 1;
    // The counter of an eventfd cannot overflow from one write.
    [[maybe_unused]] ssize_t written = ::write(Wake.Get(), &wake, sizeof wake);
    Writer.join();
  }
  Pipe.Close();
  Wake.Close();
  Gone = false;
}

void TPipeOutput::TPipe::Write(std::stop_token stop) {
  // A write into a pipe whose reader has gone raises SIGPIPE, which ends a
  // process that does not ignore it. Blocked on this thread, it waits here
  // instead and is taken back before the thread ends; the write fails with
  // EPIPE, which tells the loss.
  const sigset_t pipeSignal = PipeSignal();
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::vector<uint8_t> chunk(ChunkBytes);
  // Each write is tried before waiting for room: the kernel reports room only
  // once a whole page of the pipe is free, and a chunk may still fit the page
  // it writes to. Waiting first would leave the pipe below what it holds.
  while (!stop.stop_requested()) {
    Mix(chunk.data(), chunk.size());
    if (!WriteChunk(chunk.data(), chunk.size(), stop)) break;
  }
  const timespec now{};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
}

bool TPipeOutput::TPipe::AwaitRoom(std::stop_token stop) {
  pollfd waits[] = {{Pipe.Get(), POLLOUT, 0}, {Wake.Get(), POLLIN, 0}};
  for (;;) {
    if (stop.stop_requested()) return false;
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Gone = true;
      return false;
    }
    if (waits[1].revents != 0) return false;
    // A pipe whose reader has gone reports an error on its writing end.
    if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      Gone = true;
      return false;
    }
    if ((waits[0].revents & POLLOUT) != 0) return true;
  }
}

bool TPipeOutput::TPipe::WriteChunk(const uint8_t* chunk, size_t length, std::stop_token stop) {
  while (length > 0) {
    ssize_t written = ::write(Pipe.Get(), chunk, length);
    if (written > 0) {
      chunk += written;
      length -= static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EAGAIN) {
      if (!AwaitRoom(stop)) return false;
    } else {
      Gone = true;
      return false;
    }
  }
  return true;
}
