// A music share whose reads stall on demand, mounted with FUSE for the player
// tests: it serves one file, song.mp3, with the bytes of a backing file. Reads
// of the bytes [STALL-FROM, STALL-TO) wait until a line "go" (or the end) comes
// on standard input, or for at most two minutes; a read that begins before them
// gets the bytes up to them. It says "ready" on standard output once mounted and "waiting"
// each time a read begins to wait. SIGTERM unmounts it and ends it.
//
//   stalling_share MOUNTPOINT BACKING-FILE STALL-FROM STALL-TO
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* SongPath = "/song.mp3";

int Backing = -1;
off_t BackingSize = 0;
off_t StallFrom = 0;
off_t StallTo = 0;

constexpr auto MaxStall = std::chrono::seconds(120);

std::mutex Mutex;
std::condition_variable Released;
// Guarded by Mutex.
bool Stalled = true;

void Say(const char* line) {
  std::lock_guard lock(Mutex);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void* Init(fuse_conn_info*, fuse_config* config) {
  config->direct_io = 1;  // every read reaches Read: no page cache between
  Say("ready");
  return nullptr;
}

int GetAttr(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
  } else if (std::strcmp(path, SongPath) == 0) {
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    status->st_size = BackingSize;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, SongPath + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int Open(const char* path, fuse_file_info* info) {
  if (std::strcmp(path, SongPath) != 0) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (offset >= BackingSize) return 0;
  size = std::min(size, static_cast<size_t>(BackingSize - offset));
  {
    std::unique_lock lock(Mutex);
    if (Stalled && offset < StallTo && offset + static_cast<off_t>(size) > StallFrom) {
      if (offset < StallFrom) {
        size = static_cast<size_t>(StallFrom - offset);  // what comes before the stall
      } else {
        std::printf("waiting\n");
        std::fflush(stdout);
        // A test that died before it let go must not leave its process stuck for good.
        Released.wait_for(lock, MaxStall, [] { return !Stalled; });
      }
    }
  }
  ssize_t got = pread(Backing, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

void ReleaseOnGo() {
  std::string line;
  while (std::getline(std::cin, line) && line != "go") {
  }
  std::lock_guard lock(Mutex);
  Stalled = false;
  Released.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stalling_share MOUNTPOINT BACKING-FILE STALL-FROM STALL-TO\n");
    return 2;
  }
  Backing = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (Backing < 0 || fstat(Backing, &status) != 0) {
    std::perror(argv[2]);
    return 2;
  }
  BackingSize = status.st_size;
  StallFrom = std::stoll(argv[3]);
  StallTo = std::stoll(argv[4]);
  std::thread(ReleaseOnGo).detach();

  fuse_operations operations{};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.read = Read;
  // -f: stay in the foreground, so that the pid the test holds is the mount's.
  char* arguments[] = {
      argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"), const_cast<char*>("ro"), argv[1],
      nullptr};
  return fuse_main(5, arguments, &operations, nullptr);
}
