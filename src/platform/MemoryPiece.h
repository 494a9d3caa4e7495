// A piece of memory taken from the system apart from the heap.
#pragma once

#include <cstddef>

class TMemoryPiece {
 public:
  // The size of every piece: a huge page, where the system has them.
  static constexpr size_t Bytes = 2 * 1024 * 1024;

  // Maps a piece at a multiple of its size, so that Linux can back it with one
  // huge page: filling it then costs one fault instead of 512, and giving it
  // back one page instead of 512. Windows commits it at once. The piece goes
  // back to the system as it goes: a heap may keep what it once had.
  TMemoryPiece();
  ~TMemoryPiece();
  TMemoryPiece(const TMemoryPiece&) = delete;
  TMemoryPiece& operator=(const TMemoryPiece&) = delete;

  // Null when the system had no memory for it.
  char* Get() const { return static_cast<char*>(Mapped); }

 private:
  void* const Mapped;
};
