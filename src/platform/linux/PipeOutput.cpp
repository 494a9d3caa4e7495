#include "platform/PipeOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/FileDescriptor.h"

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
  TPipe(std::string path, size_t chunkBytes, size_t frameBytes, TMix mix)
      : Path(std::move(path)),
        ChunkBytes(chunkBytes),
        FrameBytes(frameBytes),
        Mix(std::move(mix)),
        Chunk(chunkBytes) {}

  bool Open();
  void Close();
  void Change(TUnheard unheard, const std::function<bool()>& change);
  // The pipe, opened for writing without blocking once a reader holds it;
  // none when there is no pipe at the path or no reader came within ReaderWait.
  TFileDescriptor OpenForWriting() const;
  // The writer thread: mixes and writes chunks until the output closes or
  // its reader goes.
  void Write(std::stop_token stop);
  // Writes the next piece of Pending, or mixes the next chunk into it; false
  // once the output closes or its reader has gone. Holds Writing.
  bool Step(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  // Wait for room in the pipe, or only for a wake (room: false); false when
  // the reader has gone (Gone is set) or the output closes.
  bool Await(bool room, std::stop_token stop);
  // Takes the whole frames that the pipe holds out of it, and gives them.
  std::vector<uint8_t> Drain() const;
  void WakeWriter() const;

  const std::string Path;
  const size_t ChunkBytes;
  const size_t FrameBytes;
  const TMix Mix;
  // Open, Close and the destructor run on one thread at a time (the keeper's
  // or start-up's): they alone set the descriptors, under Writing, and only
  // while no writer thread runs, which reads them without it.
  std::atomic<bool> Gone{false};
  // Guards the descriptors and what is waiting to be written. The writer
  // holds it while it mixes and writes, never while it waits; Change holds it
  // throughout, so that a change falls between two writes.
  std::mutex Writing;
  TFileDescriptor Pipe;
  // Written by Close and Change to wake the writer from its waits.
  TFileDescriptor Wake;
  // The chunk being mixed: the writer's alone.
  std::vector<uint8_t> Chunk;
  // Mixed and not yet written: Pending from PendingAt on.
  std::vector<uint8_t> Pending;
  size_t PendingAt = 0;
  // Held by a pause: written first once the mix sounds again. Empty while
  // anything is pending.
  std::vector<uint8_t> Held;
  std::jthread Writer;
};

std::optional<std::string> TPipeOutput::PathFromEnvironment() {
  const char* path = std::getenv(PathVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

TPipeOutput::TPipeOutput(std::string path, size_t chunkBytes, size_t frameBytes, TMix mix)
    : Pipe(std::make_unique<TPipe>(std::move(path), chunkBytes, frameBytes, std::move(mix))) {}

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
  if (!Pipe->Pipe.IsOpen()) return false;
  if (Pipe->Gone.load()) return true;
  // A writer that sleeps while nothing sounds learns of a reader that went
  // only from the pipe: its writing end then reports an error.
  pollfd look{Pipe->Pipe.Get(), POLLOUT, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLERR | POLLHUP)) != 0;
}

void TPipeOutput::Change(TUnheard unheard, const std::function<bool()>& change) {
  Pipe->Change(unheard, change);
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
  {
    std::lock_guard lock(Writing);
    Pipe = std::move(pipe);
    Wake = std::move(wake);
  }
  Gone = false;
  try {
    Writer = std::jthread([this](std::stop_token stop) { Write(stop); });
  } catch (const std::system_error&) {
    std::lock_guard lock(Writing);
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
    WakeWriter();
    Writer.join();
  }
  std::lock_guard lock(Writing);
  Pipe.Close();
  Wake.Close();
  Gone = false;
  // What was mixed and not written is the song's next sound: it is held for
  // the next reader, so that a paused song resumes where it was.
  if (PendingAt < Pending.size())
    Held.assign(Pending.begin() + static_cast<ptrdiff_t>(PendingAt), Pending.end());
  Pending.clear();
  PendingAt = 0;
}

void TPipeOutput::TPipe::WakeWriter() const {
  const uint64_t wake = 1;
  // The counter of an eventfd cannot overflow from one write.
  [[maybe_unused]] ssize_t written = ::write(Wake.Get(), &wake, sizeof wake);
}

void TPipeOutput::TPipe::Change(TUnheard unheard, const std::function<bool()>& change) {
  {
    std::lock_guard lock(Writing);
    if (!change()) return;
    if (unheard != TUnheard::Keep) {
      std::vector<uint8_t> taken = Pipe.IsOpen() ? Drain() : std::vector<uint8_t>();
      if (unheard == TUnheard::Hold) {
        // In the order the reader would have heard them: the pipe, then what was pending.
        taken.insert(taken.end(), Held.begin(), Held.end());
        taken.insert(taken.end(), Pending.begin() + static_cast<ptrdiff_t>(PendingAt),
                     Pending.end());
        Held = std::move(taken);
      } else {
        Held.clear();
      }
      Pending.clear();
      PendingAt = 0;
    }
    if (Wake.IsOpen()) WakeWriter();
  }
}

std::vector<uint8_t> TPipeOutput::TPipe::Drain() const {
  // A reader of the output's own, for a moment: one held for longer would
  // keep the pipe from ever telling that its reader went.
  const std::string same = "/proc/self/fd/" + std::to_string(Pipe.Get());
  TFileDescriptor reader(::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::vector<uint8_t> taken;
  if (!reader.IsOpen()) return taken;
  for (;;) {
    int queued = 0;
    if (::ioctl(reader.Get(), FIONREAD, &queued) != 0) break;
    // Whole frames only: a frame that the reader has begun to take stays.
    size_t whole = static_cast<size_t>(queued) - static_cast<size_t>(queued) % FrameBytes;
    if (whole == 0) break;
    size_t at = taken.size();
    taken.resize(at + whole);
    ssize_t got = ::read(reader.Get(), taken.data() + at, whole);
    taken.resize(at + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) break;
  }
  return taken;
}

void TPipeOutput::TPipe::Write(std::stop_token stop) {
  // A write into a pipe whose reader has gone raises SIGPIPE, which ends a
  // process that does not ignore it. Blocked on this thread, it waits here
  // instead and is taken back before the thread ends; the write fails with
  // EPIPE, which tells the loss.
  const sigset_t pipeSignal = PipeSignal();
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::unique_lock lock(Writing);
  while (!stop.stop_requested() && Step(lock, stop)) {
  }
  lock.unlock();
  const timespec now{};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
}

bool TPipeOutput::TPipe::Step(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  if (PendingAt == Pending.size()) {
    if (!Mix(Chunk.data(), Chunk.size())) {
      lock.unlock();
      bool woken = Await(false, stop);
      lock.lock();
      return woken;
    }
    Pending.assign(Held.begin(), Held.end());
    Held.clear();
    Pending.insert(Pending.end(), Chunk.begin(), Chunk.end());
    PendingAt = 0;
  }
  // Each write is tried before waiting for room: the kernel reports room only
  // once a whole page of the pipe is free, and a chunk may still fit the page
  // it writes to. Waiting first would leave the pipe below what it holds.
  size_t piece = std::min(ChunkBytes, Pending.size() - PendingAt);
  ssize_t written = ::write(Pipe.Get(), Pending.data() + PendingAt, piece);
  if (written > 0) {
    // A piece of at most PIPE_BUF goes in whole or not at all.
    PendingAt += static_cast<size_t>(written);
    return true;
  }
  if (written < 0 && errno == EINTR) return true;
  if (written < 0 && errno == EAGAIN) {
    lock.unlock();
    bool room = Await(true, stop);
    lock.lock();
    return room;
  }
  Gone = true;
  return false;
}

bool TPipeOutput::TPipe::Await(bool room, std::stop_token stop) {
  pollfd waits[] = {{Wake.Get(), POLLIN, 0}, {Pipe.Get(), POLLOUT, 0}};
  for (;;) {
    if (stop.stop_requested()) return false;
    if (::poll(waits, room ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      Gone = true;
      return false;
    }
    if (waits[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t taken = ::read(Wake.Get(), &count, sizeof count);
      return !stop.stop_requested();
    }
    // A pipe whose reader has gone reports an error on its writing end.
    if ((waits[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      Gone = true;
      return false;
    }
    if ((waits[1].revents & POLLOUT) != 0) return true;
  }
}
