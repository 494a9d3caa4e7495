#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/linux/FileDescriptor.h"

std::optional<TRegularFile> TRegularFile::Open(const std::filesystem::path& path) {
  // O_PATH resolves the path without opening the file; the type is checked on
  // what it named, and only a regular file is then opened for reading, through
  // the descriptor itself.
  TFileDescriptor named(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status;
  if (!named.IsOpen() || ::fstat(named.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // An empty file holds nothing to read.
  if (status.st_size == 0) return std::nullopt;
  std::string self = "/proc/self/fd/" + std::to_string(named.Get());
  TFileDescriptor file(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return std::nullopt;
  return TRegularFile(THandle(file.Release()), static_cast<uint64_t>(status.st_size),
                      static_cast<uint64_t>(status.st_dev));
}

void TRegularFile::THandleTraits::Close(intptr_t handle) {
  ::close(static_cast<int>(handle));
}

int64_t TRegularFile::ReadAt(void* to, size_t count, uint64_t offset) const {
  ssize_t got;
  do {
    got = ::pread(static_cast<int>(Handle.Get()), to, count, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}
