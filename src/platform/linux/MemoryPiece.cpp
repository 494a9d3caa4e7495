/*
 * Maps one piece aligned to its own size, owned until the destructor unmaps it; Mapped stays null
 * on failure.
 */
#include "platform/MemoryPiece.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

// Null when the system has no memory for it.
void* MapAligned() {
  constexpr size_t Size = TMemoryPiece::Bytes;
  void* mapped =
      mmap(nullptr, 2 * Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(mapped);
  // Twice the size surely holds an aligned piece: from a start at 2.25 sizes, it begins at 3, and
  // 0.75 before and 0.25 after are unmapped.
  uintptr_t aligned = (start + Size - 1) / Size * Size;
  if (aligned > start) munmap(mapped, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + Size), start + Size - aligned);
  madvise(reinterpret_cast<void*>(aligned), Size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

TMemoryPiece::TMemoryPiece() : Mapped(MapAligned()) {}

TMemoryPiece::~TMemoryPiece() {
  if (Mapped != nullptr) munmap(Mapped, Bytes);
}
