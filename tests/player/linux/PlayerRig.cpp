/*
 * Gives the player tests the odd files that Linux allows and the means to hold back and observe
 * opens and reads. MakeSystemEntries fills the song folder; a file lease holds an open back, and a
 * FUSE helper process, driven over two pipes, holds a read back, each until its Release. An
 * inotify watch tells which files were opened, and /proc gives the process's thread count and
 * resident memory.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "PlayerRigLinux.h"

namespace fs = std::filesystem;

void MakeSystemEntries(const TPlayerRig& rig, const fs::path& songs) {
  fs::copy_file(FixturePath("noise-a.mp3"), songs / "caf\xE9.mp3");
  fs::copy_file(FixturePath("noise-a.mp3"), songs / "back\\slash.mp3");
  if (mkfifo((songs / "fifo.mp3").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Making a device node needs a privilege; without it, a link to /dev/zero still puts an endless
  // character device under that name.
  if (mknod((songs / "device.mp3").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
    fs::create_symlink("/dev/zero", songs / "device.mp3");
  }
  fs::copy_file(FixturePath("noise-a.mp3"), songs / "stalled.mp3");
  fs::create_directory(rig.ShareMount());
  fs::create_symlink(rig.ShareMount() / "song.mp3", songs / "share.mp3");
  fs::create_symlink(rig.LongSong(), songs / "long.mp3");
}

fs::path TPlayerRig::LongSong() const {
  return Folder->Path() / "long-song.mp3";
}

TStalledFile::TStalledFile(const fs::path& file) : Descriptor(open(file.c_str(), O_RDONLY)) {
  // The lease holder is told of each open that waits by SIGIO, which would end
  // the process; WaitForOpen asks instead.
  std::signal(SIGIO, SIG_IGN);
  // A write lease makes a blocking open of the file elsewhere wait until the lease goes or the
  // system's lease-break time runs out. It is refused while the file is already open elsewhere, so
  // take it before the player gets there.
  if (Descriptor < 0 || fcntl(Descriptor, F_SETLEASE, F_WRLCK) != 0) {
    ADD_FAILURE() << "cannot take a lease on " << file << ": " << std::strerror(errno);
  }
}

TStalledFile::~TStalledFile() {
  Release();
}

bool TStalledFile::WaitForOpen() const {
  // While an open waits, the lease reads as the kind it is being broken to.
  return WaitUntil([this] { return fcntl(Descriptor, F_GETLEASE) != F_WRLCK; });
}

void TStalledFile::Release() {
  // Closing the descriptor drops the lease, which lets the waiting open go on; the -1 makes a
  // second call, such as the destructor's, do nothing.
  if (Descriptor < 0) return;
  close(Descriptor);
  Descriptor = -1;
}

// Returns only once the helper has said that it is mounted; otherwise Failure holds the reason.
TStallingShare::TStallingShare(const fs::path& mountpoint, const fs::path& backing,
                               size_t stallFrom, size_t stallTo)
    : Mountpoint(mountpoint) {
  if (std::string_view(TOLVANE_STALLING_SHARE).empty()) {
    Failure = "built without libfuse3 (scripts/install-deps --test installs it)";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    Failure = "no usable /dev/fuse";
    return;
  }
  int in[2];
  int out[2];
  // With close-on-exec the helper keeps just the two ends copied onto its standard input and
  // output, as dup2 clears the flag on the copies. Had it inherited in[1] too, closing ToHelper
  // would never end its input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    Failure = "no pipes";
    return;
  }
  ToHelper = in[1];
  FromHelper = out[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string from = std::to_string(stallFrom);
  std::string to = std::to_string(stallTo);
  std::string mount = mountpoint.string();
  std::string file = backing.string();
  char* arguments[] = {const_cast<char*>(TOLVANE_STALLING_SHARE),
                       mount.data(),
                       file.data(),
                       from.data(),
                       to.data(),
                       nullptr};
  if (posix_spawn(&Helper, TOLVANE_STALLING_SHARE, &actions, nullptr, arguments, environ) != 0) {
    Helper = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (Helper < 0 || !WaitForLine("ready")) Failure = "cannot mount a FUSE file system here";
}

TStallingShare::~TStallingShare() {
  // The end of its input releases every waiting read, so that it can unmount.
  if (ToHelper >= 0) close(ToHelper);
  if (FromHelper >= 0) close(FromHelper);
  if (Helper > 0) {
    kill(Helper, SIGTERM);
    if (!WaitUntil([this] { return waitpid(Helper, nullptr, WNOHANG) != 0; })) {
      ADD_FAILURE() << "the share's helper did not end on SIGTERM";
      kill(Helper, SIGKILL);
      waitpid(Helper, nullptr, 0);
    }
  }
  // A helper that died without unmounting leaves a dead mount behind.
  umount2(Mountpoint.c_str(), MNT_DETACH);
}

bool TStallingShare::WaitForStalledRead() {
  return WaitForLine("waiting");
}

void TStallingShare::Release() {
  if (ToHelper < 0) return;
  ssize_t written = write(ToHelper, "go\n", 3);
  if (written != 3) ADD_FAILURE() << "cannot tell the share to go on";
}

// Lines before the wanted one are dropped, and what follows it stays in Heard for the next call:
// of "ready\nwai", a call for "ready" leaves "wai". Each "waiting" thus answers one
// WaitForStalledRead.
bool TStallingShare::WaitForLine(const std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + HangLimit;
  for (;;) {
    size_t end = Heard.find('\n');
    if (end != std::string::npos) {
      bool found = Heard.compare(0, end, line) == 0;
      Heard.erase(0, end + 1);
      if (found) return true;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{FromHelper, POLLIN, 0};
    // A time already past must not reach poll, where a negative timeout waits for ever.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    ssize_t got = read(FromHelper, buffer, sizeof buffer);
    if (got <= 0) return false;  // the helper ended
    Heard.append(buffer, static_cast<size_t>(got));
  }
}

TOpenWatch::TOpenWatch(const fs::path& folder) : Descriptor(inotify_init1(IN_NONBLOCK)) {
  if (Descriptor < 0 || inotify_add_watch(Descriptor, folder.c_str(), IN_OPEN) < 0) {
    ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
  }
}

TOpenWatch::~TOpenWatch() {
  if (Descriptor >= 0) close(Descriptor);
}

bool TOpenWatch::Opened(const std::string& name) {
  // The system queues the event as the open returns: what has been opened is in.
  alignas(inotify_event) char buffer[4096];
  // The non-blocking read fails once the queue is empty, which ends the loop. Names keeps what
  // earlier calls drained, so a name once opened stays found.
  for (ssize_t n; (n = read(Descriptor, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An open of the folder itself carries no name and has len 0. Otherwise len counts the name
      // with its null padding, so the next event starts past both.
      if (event->len > 0) Names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return std::find(Names.begin(), Names.end(), name) != Names.end();
}

void UnblockReaders(const fs::path& file) {
  if (!fs::is_fifo(file)) return;
  // Opened both ways, the FIFO has a writer at once, which lets a waiting
  // reader's open return; the close then gives it the end of the file.
  int both = open(file.c_str(), O_RDWR | O_NONBLOCK);
  if (both >= 0) close(both);
}

size_t ThreadCount() {
  auto tasks = fs::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in units of 1024 bytes: from "VmRSS:    1234 kB", stoull skips the blanks,
    // stops at " kB", and the result is 1263616.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

bool ThreadsSettleAt(size_t count) {
  return WaitUntil([count] { return ThreadCount() == count; });
}
