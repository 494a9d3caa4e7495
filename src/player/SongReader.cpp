#include "player/SongReader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/RegularFile.h"
#include "player/FileSystemGate.h"

namespace {

// How long a load waits at the gate to its file system after the last place
// that came free there: a reader whose read is merely slow ends in a moment;
// when none of those on the file system has ended for that long, its share is
// taken to hang.
constexpr auto HungRead = std::chrono::seconds(1);

// The gate of the process's readers. Each pass shares it, so that the reader
// threads handed off as the process ends still find it.
const std::shared_ptr<TFileSystemGate> Gate =
    TFileSystemGate::Make(TSongReader::MaxWaitingPerFileSystem, HungRead);

// The reader threads handed off, still in a read of their file. Trivially
// destructible, so that a thread that ends as the process ends still finds it.
std::atomic<size_t> HandedOff{0};

// Whether more bytes come.
enum class TSupply {
  Coming,
  Ended,    // the end of the file, a failed read, or no memory
  Dropped,  // the reader let go of its bytes
};

// Where the reader thread is.
enum class TThreadAt {
  Room,       // waits for room in the window, or is about to
  Read,       // in a read of the file, outside the lock
  HandedOff,  // in a read, and its reader has gone without joining it
  Done,       // has left its loop and ends
};

}  // namespace

// What a reader shares with its thread; the thread holds it until it ends, so
// that a thread still waiting in a read of a hung share outlives its reader.
struct TSongReader::TState {
  TState(TRegularFile file, TFileSystemGate::TPass pass, size_t size, size_t window)
      : File(std::move(file)), Window(size, window), Pass(std::move(pass)) {}

  const TRegularFile File;

  // Guards everything below.
  std::mutex Mutex;
  // The decoder waits on Arrived for bytes, the reader thread on Room for room
  // in the window; the drop wakes both.
  std::condition_variable Arrived;
  std::condition_variable Room;
  TReadWindow Window;
  TSupply Supply = TSupply::Coming;
  TThreadAt Thread = TThreadAt::Room;
  // Held while a read of the file may still come.
  TFileSystemGate::TPass Pass;

  // Reads the next bytes, at most up to limit, with the lock held on entry and
  // exit but not during the read; false once no more come.
  bool ReadMore(std::unique_lock<std::mutex>& lock, size_t limit);
  // Wakes the reader thread where the window has room for it.
  void MadeRoom();
  // The reader thread's life: it fills the window as room comes.
  void Fill();
};

bool TSongReader::TState::ReadMore(std::unique_lock<std::mutex>& lock, size_t limit) {
  if (Supply != TSupply::Coming) return false;
  TReadWindow::TSpan span = Window.Next(limit);
  lock.unlock();
  int64_t got = span.MakePiece() ? File.ReadAt(span.To(), span.Count, span.From) : -1;
  lock.lock();
  if (Supply == TSupply::Dropped) return false;
  if (got > 0) Window.Arrive(std::move(span), static_cast<size_t>(got));
  if (got <= 0 || Window.Full()) Supply = TSupply::Ended;
  Arrived.notify_all();
  return Supply == TSupply::Coming;
}

void TSongReader::TState::MadeRoom() {
  if (Thread == TThreadAt::Room && Window.HasRoom()) Room.notify_one();
}

void TSongReader::TState::Fill() {
  std::unique_lock lock(Mutex);
  for (;;) {
    Thread = TThreadAt::Room;
    Room.wait(lock, [&] { return Supply == TSupply::Dropped || Window.HasRoom(); });
    Thread = TThreadAt::Read;
    if (!ReadMore(lock, Window.Size())) break;
  }
  if (Thread == TThreadAt::HandedOff) --HandedOff;
  Thread = TThreadAt::Done;
  Pass.Leave();
}

std::unique_ptr<TSongReader> TSongReader::Open(const std::filesystem::path& path, size_t window) {
  std::optional<TRegularFile> file = TRegularFile::Open(path);
  if (!file) return nullptr;
  std::optional<TFileSystemGate::TPass> pass = Gate->Enter(file->FileSystem());
  if (!pass) return nullptr;
  auto size = static_cast<size_t>(file->Size());
  return std::make_unique<TSongReader>(
      TKey(), std::make_shared<TState>(std::move(*file), std::move(*pass), size,
                                       window == 0 ? DefaultWindow : window));
}

TSongReader::TSongReader(TKey, std::shared_ptr<TState> state) : State(std::move(state)) {}

TSongReader::~TSongReader() {
  Drop();
  if (!Thread) return;
  bool inRead = false;
  {
    std::lock_guard lock(State->Mutex);
    // Once dropped, a thread that is not in a read ends at once; one that is
    // may wait for as long as the file's share hangs.
    if (State->Thread == TThreadAt::Read) {
      State->Thread = TThreadAt::HandedOff;
      ++HandedOff;
      inRead = true;
    }
  }
  if (inRead) {
    Thread->Detach();
  } else {
    Thread->Wait();
  }
}

size_t TSongReader::Size() const {
  return State->Window.Size();
}

bool TSongReader::ReadStart(size_t count) {
  std::unique_lock lock(State->Mutex);
  size_t limit = std::min(count, State->Window.Size());
  while (State->Window.Filled() < limit && State->ReadMore(lock, limit)) {
  }
  return State->Window.Filled() > 0;
}

bool TSongReader::StartThread() {
  {
    std::lock_guard lock(State->Mutex);
    if (State->Supply == TSupply::Ended) {
      State->Pass.Leave();
      return true;
    }
  }
  std::optional<TThread> thread = TThread::Start([state = State] {
    // Behind the mixer and the commands for the CPU: it is far ahead of them
    // anyway. Where this is refused (a container's filter), it reads as well
    // at the process's priority.
    TProcess::LowerThreadPriority();
    state->Fill();
  });
  if (!thread) return false;
  Thread.emplace(std::move(*thread));
  return true;
}

ssize_t TSongReader::Read(void* to, size_t count) {
  std::vector<std::shared_ptr<TReadWindow::TPiece>> behind;  // given back after the lock
  std::unique_lock lock(State->Mutex);
  TState& state = *State;
  state.Arrived.wait(lock,
                     [&] { return state.Supply != TSupply::Coming || state.Window.HasBytes(); });
  if (state.Supply == TSupply::Dropped) return -1;
  size_t done = state.Window.Take(to, count, behind);
  state.MadeRoom();
  return static_cast<ssize_t>(done);
}

int64_t TSongReader::Seek(int64_t offset, int whence) {
  std::lock_guard lock(State->Mutex);
  int64_t position = State->Window.Seek(offset, whence);
  if (position >= 0) State->MadeRoom();
  return position;
}

void TSongReader::Drop() {
  std::deque<std::shared_ptr<TReadWindow::TPiece>> pieces;  // given back after the lock
  std::lock_guard lock(State->Mutex);
  State->Supply = TSupply::Dropped;
  pieces = State->Window.Release();
  State->Arrived.notify_all();
  State->Room.notify_all();
}

size_t TSongReader::Waiting() {
  return HandedOff;
}

size_t TSongReader::HeldBytes() {
  return TReadWindow::HeldBytes();
}
