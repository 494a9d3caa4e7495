#include "player/SongReader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/MemoryPiece.h"
#include "platform/Process.h"
#include "platform/RegularFile.h"

namespace {

// What one read of the file asks for; PieceBytes is a multiple of it.
constexpr size_t ReadBytes = 256 * 1024;
// How long a load waits for a place on its file system (see TPlaces) after the
// last one that came free there: a reader whose read is merely slow ends in a
// moment; when none of those on the file system has ended for that long, its
// share is taken to hang.
constexpr auto HungRead = std::chrono::seconds(1);

// The one T of the process, never destroyed: the end of the process never waits
// on a share that hangs, and a reader thread that ends as the process ends still
// finds it.
template <class T>
T& Lasting() {
  static union TStorage {
    TStorage() : Value() {}
    ~TStorage() {}
    T Value;
  } storage;
  return storage.Value;
}

// The places of the readers that may wait in a read of a file, by file system:
// those loading, the loaded ones whose thread still reads, and the dropped ones
// whose thread still waits in a read. A load takes its place as it starts, in
// the same step that counts the places taken, so that loads at once cannot pass
// the bound together.
class TPlaces {
 public:
  // Takes a place on the file system, waiting while most are taken; false once
  // none has come free there for patience.
  bool Take(uint64_t fileSystem, size_t most, std::chrono::milliseconds patience) {
    std::unique_lock lock(Mutex);
    TFileSystem& places = FileSystems[fileSystem];
    while (places.Taken >= most) {
      uint64_t given = places.Given;
      if (!Freed.wait_for(lock, patience, [&] { return places.Given != given; })) return false;
    }
    ++places.Taken;
    return true;
  }

  void Give(uint64_t fileSystem) {
    {
      std::lock_guard lock(Mutex);
      TFileSystem& places = FileSystems[fileSystem];
      --places.Taken;
      ++places.Given;
    }
    Freed.notify_all();
  }

 private:
  struct TFileSystem {
    size_t Taken = 0;
    uint64_t Given = 0;  // places given back so far: a waiting load sees one come free
  };

  std::mutex Mutex;
  std::condition_variable Freed;
  // Guarded by Mutex. A process meets few file systems: their entries stay.
  std::map<uint64_t, TFileSystem> FileSystems;
};

// One reader's place among those that may wait on its file system; given back
// when it goes, at the latest.
class TPlace {
 public:
  // None when the file system has no place free (see TPlaces::Take).
  static std::optional<TPlace> Take(uint64_t fileSystem) {
    if (!Lasting<TPlaces>().Take(fileSystem, TSongReader::MaxWaitingPerFileSystem, HungRead)) {
      return std::nullopt;
    }
    return TPlace(fileSystem);
  }

  ~TPlace() { Give(); }
  TPlace(TPlace&& other) noexcept
      : FileSystem(other.FileSystem), Held(std::exchange(other.Held, false)) {}
  TPlace& operator=(TPlace&&) = delete;
  TPlace(const TPlace&) = delete;
  TPlace& operator=(const TPlace&) = delete;

  // No read of the reader's file can come any more. Once only.
  void Give() {
    if (std::exchange(Held, false)) Lasting<TPlaces>().Give(FileSystem);
  }

 private:
  explicit TPlace(uint64_t fileSystem) : FileSystem(fileSystem) {}

  uint64_t FileSystem;
  bool Held = true;
};

// The pieces held in the process.
std::atomic<size_t> HeldPieces{0};

// One piece of a song's bytes, counted while it is held.
class TPiece {
 public:
  TPiece() {
    if (Memory.Get() != nullptr) ++HeldPieces;
  }
  ~TPiece() {
    if (Memory.Get() != nullptr) --HeldPieces;
  }
  TPiece(const TPiece&) = delete;
  TPiece& operator=(const TPiece&) = delete;

  // Null when the system had no memory for it.
  char* Bytes() const { return Memory.Get(); }

 private:
  const TMemoryPiece Memory;
};

}  // namespace

// What a reader shares with its thread; the thread holds it until it ends, so
// that a thread still waiting in a read of a hung share outlives its reader.
struct TSongReader::TState {
  TState(TRegularFile file, TPlace place, size_t size, size_t window)
      : File(std::move(file)), Size(size), Window(window), Place(std::move(place)) {}

  const TRegularFile File;
  const size_t Size;
  const size_t Window;

  // Guards everything below.
  std::mutex Mutex;
  // The decoder waits on Arrived for bytes, the reader thread on Room for room
  // in the window; the drop wakes both.
  std::condition_variable Arrived;
  std::condition_variable Room;
  // The pieces from the file offset Base on; bytes [Base, Filled) are in. The
  // bytes of a piece before Filled never change again.
  std::deque<std::shared_ptr<TPiece>> Pieces;
  size_t Base = 0;
  size_t Filled = 0;
  // The decoder's position in the file.
  size_t Position = 0;
  // No more bytes come: the end of the file, a failed read, or no memory.
  bool Ended = false;
  bool Dropped = false;
  // The reader thread waits on Room.
  bool WaitingForRoom = false;
  // The reader thread is in a read of the file, outside the lock.
  bool Reading = false;
  // The reader thread has left its loop and is about to end.
  bool ThreadDone = false;
  // Held while a read of the file may still come: given back once the whole
  // file is in before the reader thread starts, or as that thread ends.
  TPlace Place;

  // The window has room for one more read. Under Mutex.
  bool HasRoom() const { return Filled + ReadBytes <= Position + Window; }

  // Reads the next bytes, at most up to limit, with the lock held on entry and
  // exit but not during the read; false once no more come.
  bool ReadMore(std::unique_lock<std::mutex>& lock, size_t limit);
};

bool TSongReader::TState::ReadMore(std::unique_lock<std::mutex>& lock, size_t limit) {
  if (Dropped || Ended) return false;
  size_t from = Filled;
  size_t offset = from % PieceBytes;
  // A new piece starts at each multiple of PieceBytes; the last one is filled on.
  std::shared_ptr<TPiece> piece = offset == 0 ? nullptr : Pieces.back();
  size_t count = std::min({ReadBytes, PieceBytes - offset, limit - from});
  Reading = true;
  lock.unlock();
  if (!piece) piece = std::make_shared<TPiece>();
  int64_t got = piece->Bytes() == nullptr ? -1 : File.ReadAt(piece->Bytes() + offset, count, from);
  lock.lock();
  Reading = false;
  if (Dropped) return false;
  if (got <= 0) {
    Ended = true;
  } else {
    if (offset == 0) Pieces.push_back(std::move(piece));
    Filled += static_cast<size_t>(got);
    Ended = Filled == Size;
  }
  Arrived.notify_all();
  return !Ended;
}

namespace {

// The process's dropped readers whose thread was in a read of its file when
// its song went. Their threads run on unwaited for, and end on their own once
// the read returns, letting go of the descriptor, the last piece and the place.
// One for the process (see Lasting), so that a song dropped as the process ends
// can still hand its reader over.
class TWaitingReaders {
 public:
  void Add(std::thread thread, std::shared_ptr<TSongReader::TState> state) {
    thread.detach();
    std::lock_guard lock(Mutex);
    ForgetEnded();
    Readers.push_back(std::move(state));
  }

  // The readers still waiting.
  size_t Count() {
    std::lock_guard lock(Mutex);
    ForgetEnded();
    return Readers.size();
  }

 private:
  // Drops the readers whose read has returned: their threads are ending or have ended.
  void ForgetEnded() {
    std::erase_if(Readers, [](const std::shared_ptr<TSongReader::TState>& state) {
      std::lock_guard lock(state->Mutex);
      return state->ThreadDone;
    });
  }

  std::mutex Mutex;
  // Guarded by Mutex.
  std::vector<std::shared_ptr<TSongReader::TState>> Readers;
};

}  // namespace

std::unique_ptr<TSongReader> TSongReader::Open(const std::filesystem::path& path, size_t window) {
  std::optional<TRegularFile> file = TRegularFile::Open(path);
  if (!file) return nullptr;
  std::optional<TPlace> place = TPlace::Take(file->FileSystem());
  if (!place) return nullptr;
  window = std::max(window == 0 ? DefaultWindow : window, PieceBytes);
  auto size = static_cast<size_t>(file->Size());
  return std::make_unique<TSongReader>(
      TKey(), std::make_shared<TState>(std::move(*file), std::move(*place), size, window));
}

TSongReader::TSongReader(TKey, std::shared_ptr<TState> state) : State(std::move(state)) {}

TSongReader::~TSongReader() {
  Drop();
  if (!Thread.joinable()) return;
  bool reading;
  {
    std::lock_guard lock(State->Mutex);
    reading = State->Reading;
  }
  // Once dropped, a thread that is not in a read ends at once; one that is may
  // wait for as long as the file's share hangs.
  if (reading) {
    Lasting<TWaitingReaders>().Add(std::move(Thread), State);
  } else {
    Thread.join();
  }
}

size_t TSongReader::Size() const {
  return State->Size;
}

bool TSongReader::ReadStart(size_t count) {
  std::unique_lock lock(State->Mutex);
  size_t limit = std::min(count, State->Size);
  while (State->Filled < limit && State->ReadMore(lock, limit)) {
  }
  return State->Filled > 0;
}

bool TSongReader::StartThread() {
  {
    std::lock_guard lock(State->Mutex);
    if (State->Ended) {
      State->Place.Give();
      return true;
    }
  }
  try {
    Thread = std::thread([state = State] {
      // Behind the mixer and the commands for the CPU: it is far ahead of them
      // anyway. Where this is refused (a container's filter), it reads as well
      // at the process's priority.
      TProcess::LowerThreadPriority();
      std::unique_lock lock(state->Mutex);
      for (;;) {
        state->WaitingForRoom = true;
        state->Room.wait(lock, [&] { return state->Dropped || state->HasRoom(); });
        state->WaitingForRoom = false;
        if (!state->ReadMore(lock, state->Size)) break;
      }
      state->ThreadDone = true;
      state->Place.Give();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

ssize_t TSongReader::Read(void* to, size_t count) {
  std::vector<std::shared_ptr<TPiece>> behind;  // given back after the lock
  std::unique_lock lock(State->Mutex);
  TState& state = *State;
  state.Arrived.wait(lock,
                     [&] { return state.Dropped || state.Ended || state.Position < state.Filled; });
  if (state.Dropped) return -1;
  if (state.Position >= state.Filled) return 0;
  size_t index = (state.Position - state.Base) / PieceBytes;
  size_t offset = (state.Position - state.Base) % PieceBytes;
  size_t done = std::min({count, state.Filled - state.Position, PieceBytes - offset});
  std::memcpy(to, state.Pieces[index]->Bytes() + offset, done);
  state.Position += done;
  // One piece stays behind the position, for a decoder that steps back a little.
  while (state.Position >= state.Base + 2 * PieceBytes) {
    behind.push_back(std::move(state.Pieces.front()));
    state.Pieces.pop_front();
    state.Base += PieceBytes;
  }
  if (state.WaitingForRoom && state.HasRoom()) state.Room.notify_one();
  return static_cast<ssize_t>(done);
}

int64_t TSongReader::Seek(int64_t offset, int whence) {
  std::lock_guard lock(State->Mutex);
  TState& state = *State;
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(state.Position)
                 : whence == SEEK_END ? static_cast<int64_t>(state.Size)
                                      : -1;
  int64_t position = base + offset;
  if (base < 0 || position < static_cast<int64_t>(state.Base) ||
      position > static_cast<int64_t>(state.Size)) {
    return -1;
  }
  state.Position = static_cast<size_t>(position);
  if (state.WaitingForRoom && state.HasRoom()) state.Room.notify_one();
  return position;
}

void TSongReader::Drop() {
  std::deque<std::shared_ptr<TPiece>> pieces;  // given back after the lock
  std::lock_guard lock(State->Mutex);
  State->Dropped = true;
  pieces.swap(State->Pieces);
  State->Arrived.notify_all();
  State->Room.notify_all();
}

size_t TSongReader::Waiting() {
  return Lasting<TWaitingReaders>().Count();
}

size_t TSongReader::HeldBytes() {
  return HeldPieces * PieceBytes;
}
