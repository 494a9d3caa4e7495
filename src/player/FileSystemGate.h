// The gate that song readers pass to read a file system: at most a set number
// are inside on one file system at once, so that a share that hangs holds no
// more than that many readers (their threads, descriptors and pieces) in reads
// of it. Who is inside, and for how long, is the reader's to say (see
// TSongReader).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class TFileSystemGate : public std::enable_shared_from_this<TFileSystemGate> {
  // Only Make makes gates, so that every gate is shared and its passes can
  // keep it.
  class TKey {
    friend class TFileSystemGate;
    TKey() = default;
  };

 public:
  // A place inside the gate on one file system, given back by Leave or as the
  // pass goes. It shares the gate, so a pass that outlives everyone else's
  // hold on it (a reader thread left waiting in a read) still finds it.
  class TPass {
   public:
    ~TPass() { Leave(); }
    TPass(TPass&& other) noexcept = default;
    TPass& operator=(TPass&&) = delete;
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;

    // Gives the place back; once only, later calls do nothing.
    void Leave();

   private:
    friend class TFileSystemGate;
    TPass(std::shared_ptr<TFileSystemGate> gate, uint64_t fileSystem)
        : Gate(std::move(gate)), FileSystem(fileSystem) {}

    // Null once the place is given back, or the pass moved from.
    std::shared_ptr<TFileSystemGate> Gate;
    uint64_t FileSystem;
  };

  // A gate that lets most in on each file system; an entrant at a full gate
  // gives up once no place has come free there for patience.
  static std::shared_ptr<TFileSystemGate> Make(size_t most, std::chrono::milliseconds patience);
  TFileSystemGate(TKey, size_t most, std::chrono::milliseconds patience)
      : Most(most), Patience(patience) {}

  // Takes a place on the file system, waiting while all are taken, in one step
  // with counting those taken, so that entrants at once cannot pass the bound
  // together. None once no place has come free there for the patience: those
  // inside then wait on a share that hangs, not merely a slow one.
  std::optional<TPass> Enter(uint64_t fileSystem);

 private:
  void Give(uint64_t fileSystem);

  struct TFileSystem {
    size_t Taken = 0;
    uint64_t Given = 0;  // places given back so far: a waiting entrant sees one come free
  };

  const size_t Most;
  const std::chrono::milliseconds Patience;
  std::mutex Mutex;
  std::condition_variable Freed;
  // Guarded by Mutex. A process meets few file systems: their entries stay.
  std::map<uint64_t, TFileSystem> FileSystems;
};
