#include "platform/RegularFile.h"

#include <windows.h>

#include <utility>

#include "platform/windows/LongPath.h"

std::optional<TRegularFile> TRegularFile::Open(const std::filesystem::path& path) {
  // No FILE_FLAG_BACKUP_SEMANTICS: a folder then fails to open. Others may
  // still read, change, rename or delete the song while it plays, as on Linux.
  HANDLE opened = CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  THandle file(reinterpret_cast<intptr_t>(opened));
  if (!file.IsOpen()) return std::nullopt;
  // A "\\?\" path names no device, but a link in the folder may still lead to
  // one: only a file on a disk is kept.
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileType(opened) != FILE_TYPE_DISK || !GetFileInformationByHandle(opened, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  uint64_t size = (uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  // An empty file holds nothing to read.
  if (size == 0) return std::nullopt;
  return TRegularFile(std::move(file), size, information.dwVolumeSerialNumber);
}

void TRegularFile::THandleTraits::Close(intptr_t handle) {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

int64_t TRegularFile::ReadAt(void* to, size_t count, uint64_t offset) const {
  // The offset travels with the read, so reads need no shared file position.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD asked = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
  if (ReadFile(reinterpret_cast<HANDLE>(Handle.Get()), to, asked, &got, &at)) return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}
