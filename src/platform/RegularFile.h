// A regular file opened for reading at offsets, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/Owner.h"

class TRegularFile {
 public:
  // Opens the file at path for reading; none unless it is a regular file that
  // holds at least one byte. Whatever else the path names (a FIFO, a device, a
  // folder) is refused without being opened for reading, so no FIFO waits for
  // a writer and no device acts. On Linux the path is resolved without opening
  // the file, its type checked, and then that very file opened, whatever the
  // path has turned into meanwhile. On Windows the name is taken literally,
  // so that a song named like a device ("CON.mp3") opens the file in its folder.
  // The open may still wait, as the file system does (a lease, a share).
  static std::optional<TRegularFile> Open(const std::filesystem::path& path);

  TRegularFile(TRegularFile&& other) noexcept = default;
  TRegularFile& operator=(TRegularFile&&) = delete;
  TRegularFile(const TRegularFile&) = delete;
  TRegularFile& operator=(const TRegularFile&) = delete;

  // The size when it was opened.
  uint64_t Size() const { return Bytes; }
  // Tells the file system that holds the file from others (its device or
  // volume): the files of one share hang together.
  uint64_t FileSystem() const { return Volume; }

  // Reads up to count bytes from offset into to; the bytes read, 0 at the end
  // of the file, -1 when the read fails.
  int64_t ReadAt(void* to, size_t count, uint64_t offset) const;

 private:
  // The descriptor (Linux) or the handle (Windows), held as a number; each
  // system's file closes it.
  struct THandleTraits {
    using THandle = intptr_t;
    static constexpr intptr_t None = -1;
    static void Close(intptr_t handle);
  };
  using THandle = TOwner<THandleTraits>;

  TRegularFile(THandle handle, uint64_t size, uint64_t volume)
      : Handle(std::move(handle)), Bytes(size), Volume(volume) {}

  THandle Handle;
  uint64_t Bytes;
  uint64_t Volume;
};
