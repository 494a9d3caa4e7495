// A file opened by name for reading through the C library's streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

class TStdioFile {
 public:
  // Opens the file at path for reading bytes; none when it cannot be opened or
  // its size cannot be read.
  static std::optional<TStdioFile> Open(const std::filesystem::path& path);

  std::FILE* Get() const { return File.get(); }
  // The size when it was opened.
  uint64_t Size() const { return Bytes; }

 private:
  struct TCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  TStdioFile(std::FILE* file, uint64_t size) : File(file), Bytes(size) {}

  std::unique_ptr<std::FILE, TCloser> File;
  uint64_t Bytes;
};
