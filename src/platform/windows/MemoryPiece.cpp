#include "platform/MemoryPiece.h"

#include <windows.h>

// Large pages need a privilege that a user's program lacks: the piece is made
// of ordinary pages, reserved and committed in one call.
TMemoryPiece::TMemoryPiece()
    : Mapped(VirtualAlloc(nullptr, Bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) {}

TMemoryPiece::~TMemoryPiece() {
  if (Mapped != nullptr) VirtualFree(Mapped, 0, MEM_RELEASE);
}
