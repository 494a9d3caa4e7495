#include "platform/StdioFile.h"

#include <stdio.h>
#include <sys/stat.h>

#include "platform/windows/LongPath.h"

std::optional<TStdioFile> TStdioFile::Open(const std::filesystem::path& path) {
  // The name is taken literally, as a song's (see LongPath).
  std::FILE* opened = _wfopen(LongPath(path).c_str(), L"rb");
  if (opened == nullptr) return std::nullopt;
  TStdioFile file(opened, 0);
  struct _stat64 status;
  if (_fstat64(_fileno(opened), &status) != 0) return std::nullopt;
  file.Bytes = static_cast<uint64_t>(status.st_size);
  return file;
}
