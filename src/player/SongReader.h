// The bytes of one song file, read by a thread of its own into a bounded window
// ahead of the song's decoder, so that a song of any length costs the same
// memory and a share that hesitates is not heard until the window runs dry.
//
// A reader is the window (TReadWindow), the thread that fills it, and the
// hand-off of that thread when the reader goes while it waits in a read.
// Threads: the loading thread opens the reader and reads its start, the reader
// thread reads the rest, one decoder thread at a time reads and seeks, and the
// owner drops it. One mutex per reader guards its window and its states; with
// it held the reader takes only the gate's lock (see TFileSystemGate), and no
// lock of its callers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Thread.h"
#include "player/ReadWindow.h"

class TSongReader {
  // Only Open makes readers; the key keeps the constructor to it.
  class TKey {
    friend class TSongReader;
    TKey() = default;
  };

 public:
  // Memory comes and goes in pieces of this size (see TReadWindow).
  static constexpr size_t PieceBytes = TReadWindow::PieceBytes;
  // How far the reader thread reads ahead of the decoder by default: minutes of
  // music at any bit rate (10 min at 320 kbit/s), so that a share that stalls
  // for seconds or even minutes is not heard.
  static constexpr size_t DefaultWindow = 12 * PieceBytes;
  // Readers on one file system whose reads may still come, so that a share
  // that hangs may hold them in a read: those loading, the loaded ones whose
  // thread still reads, and dropped ones whose thread still waits in a read. A
  // share that hangs costs at most this many threads, descriptors and pieces.
  static constexpr size_t MaxWaitingPerFileSystem = 2;
  // The descriptors a reader holds: the path and the file while Open runs, the
  // file alone afterwards.
  static constexpr size_t OpenDescriptors = 2;

  // Phases, in order:
  //  1. Open: checks, without opening it, that the path names a non-empty
  //     regular file (a FIFO or a device is refused untouched), then opens that
  //     very file, whatever the path has turned into meanwhile, and passes the
  //     process's gate to the file's file system (see TFileSystemGate), which
  //     lets MaxWaitingPerFileSystem in. None otherwise, and also when no place
  //     has come free for a second: the readers inside wait on a share that hangs.
  //  2. ReadStart, on the loading thread: the first bytes, read at once.
  //  3. StartThread: the reader thread reads the rest, at most window bytes
  //     ahead of the decoder's position, and gives back the pieces behind it.
  //  4. Read and Seek, on one decoder thread at a time: they take bytes from
  //     memory only and wait for the reader thread where they have not come.
  //  5. The reader goes: it drops its bytes at once and wakes a waiting Read.
  //     A reader thread that waits for room ends at once and is joined; one
  //     that is in a read of the file (a hung share) is handed off: left to
  //     end on its own once the read returns, letting go of its descriptor and
  //     its last piece then; Waiting counts it meanwhile. So the reader's end
  //     never waits on a file system, and may come under its owner's lock.
  //  The place inside the gate is given back once no read of the file can come:
  //  when the whole file is in before StartThread, or as the reader thread ends.
  // Window: the bytes read ahead; 0 for DefaultWindow (tests make it small).
  static std::unique_ptr<TSongReader> Open(const std::filesystem::path& path, size_t window = 0);

  struct TState;
  TSongReader(TKey, std::shared_ptr<TState> state);
  ~TSongReader();
  TSongReader(const TSongReader&) = delete;
  TSongReader& operator=(const TSongReader&) = delete;

  size_t Size() const;

  // Reads up to count bytes from the start of the file on the calling thread;
  // false when the file cannot be read or memory cannot be had.
  bool ReadStart(size_t count);
  // Starts the reader thread, unless the whole file is in already; false when
  // no thread could start.
  bool StartThread();

  // Copies bytes from the position on, at most count, and moves past them;
  // waits until at least one is in. 0 at the end of the file, or where a read
  // of it failed; -1 once Drop has come.
  ssize_t Read(void* to, size_t count);
  // Moves the position like lseek, in offsets of 64 bits on every system (a
  // song may pass 2 GiB); -1 for a position before the bytes still held or past
  // the end.
  int64_t Seek(int64_t offset, int whence);
  // Lets go of the bytes; Read returns -1 from now on, also one that waits.
  void Drop();

  // The dropped readers of the process whose thread still waits in a read of a file.
  static size_t Waiting();
  // The bytes of memory that the readers of the process hold, waiting ones included.
  static size_t HeldBytes();

 private:
  // The reader's shared state; the reader thread holds it too, until it ends.
  std::shared_ptr<TState> State;
  // Joined or handed off as the reader goes; never joined while in a read.
  std::optional<TThread> Thread;
};
