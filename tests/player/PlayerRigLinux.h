// What the player tests need of Linux alone: files and shares that stall,
// watched opens, FIFOs, and the process's threads and memory as /proc tells.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PlayerRig.h"

// Holds up every open of a file until released, as a stalled network folder
// would: a write lease, which each open by anyone else has to break first. The
// waiting open gives up on its own only after the system's lease-break time
// (45 s by default).
class TStalledFile {
 public:
  explicit TStalledFile(const std::filesystem::path& file);
  // Releases the file if it still stalls.
  ~TStalledFile();
  TStalledFile(const TStalledFile&) = delete;
  TStalledFile& operator=(const TStalledFile&) = delete;

  // True once an open of the file is waiting for the release.
  bool WaitForOpen() const;
  // Lets waiting and later opens through.
  void Release();

 private:
  int Descriptor;
};

// A music share mounted at the folder mountpoint, serving song.mp3 with the
// bytes of the backing file, whose reads of bytes [stallFrom, stallTo) wait
// until Release: a network share that stops answering in the middle of a song.
// Its helper process is ended, and the share unmounted, when it goes.
class TStallingShare {
 public:
  TStallingShare(const std::filesystem::path& mountpoint, const std::filesystem::path& backing,
                 size_t stallFrom, size_t stallTo);
  ~TStallingShare();
  TStallingShare(const TStallingShare&) = delete;
  TStallingShare& operator=(const TStallingShare&) = delete;

  // Empty once mounted; otherwise why it is not (no FUSE here, no right to mount).
  const std::string& NotMounted() const { return Failure; }
  // True once a read waits for the release.
  bool WaitForStalledRead();
  // Lets waiting and later reads through.
  void Release();

 private:
  // True once the helper has said line.
  bool WaitForLine(const std::string& line);

  std::filesystem::path Mountpoint;
  pid_t Helper = -1;
  int ToHelper = -1;
  int FromHelper = -1;
  std::string Heard;  // what the helper said and WaitForLine has not taken yet
  std::string Failure;
};

// Notes the entries of a folder that are opened while it lives.
class TOpenWatch {
 public:
  explicit TOpenWatch(const std::filesystem::path& folder);
  ~TOpenWatch();
  TOpenWatch(const TOpenWatch&) = delete;
  TOpenWatch& operator=(const TOpenWatch&) = delete;

  // True when the entry of that name has been opened, for reading or otherwise.
  bool Opened(const std::string& name);

 private:
  int Descriptor;
  std::vector<std::string> Names;
};
// Lets an open of the FIFO file for reading through, if one waits.
void UnblockReaders(const std::filesystem::path& file);

// The number of threads of this process.
size_t ThreadCount();
// True once the process has count threads, false when it has not within HangLimit.
bool ThreadsSettleAt(size_t count);
// The resident memory of this process, in bytes.
size_t ResidentBytes();
