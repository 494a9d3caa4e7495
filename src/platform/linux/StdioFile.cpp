/*
 * Opens a file as a binary C stream with its size.
 */
#include "platform/StdioFile.h"

#include <sys/stat.h>

std::optional<TStdioFile> TStdioFile::Open(const std::filesystem::path& path) {
  std::FILE* opened = std::fopen(path.c_str(), "rb");
  if (opened == nullptr) return std::nullopt;
  TStdioFile file(opened, 0);
  struct stat status;
  // Asked of the open stream, so the size is this file's.
  if (::fstat(fileno(opened), &status) != 0) return std::nullopt;
  file.Bytes = static_cast<uint64_t>(status.st_size);
  return file;
}
