/*
 * Keeps a sliding part of a file in memory as a queue of equal pieces. Next plans a read at
 * FilledTo, Arrive records what came, and Take copies bytes out at Position and hands over the
 * pieces left well behind. Base is the file offset of the first piece held, so Seek refuses any
 * place before it.
 */
#include "player/ReadWindow.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The pieces held in the process. Trivially destructible, so that a reader
// thread that ends as the process ends still finds it.
std::atomic<size_t> HeldPieces{0};

}  // namespace

TReadWindow::TPiece::TPiece() {
  if (Memory.Get() != nullptr) ++HeldPieces;
}

TReadWindow::TPiece::~TPiece() {
  // The same test as in the constructor, so a piece whose memory could not be had is never counted
  // down.
  if (Memory.Get() != nullptr) --HeldPieces;
}

bool TReadWindow::TSpan::MakePiece() {
  if (!Piece) Piece = std::make_shared<TPiece>();
  return Piece->Bytes() != nullptr;
}

TReadWindow::TReadWindow(size_t size, size_t ahead)
    : FileBytes(size), Ahead(std::max(ahead, PieceBytes)) {}

TReadWindow::TSpan TReadWindow::Next(size_t limit) const {
  TSpan span;
  span.From = FilledTo;
  span.Offset = FilledTo % PieceBytes;
  limit = std::min(limit, FileBytes);
  // A read never crosses a piece: with pieces of 100 bytes and FilledTo at 230, the offset is 30
  // and at most 70 bytes are planned. Testing the limit first keeps the unsigned subtraction from
  // wrapping.
  span.Count =
      limit <= FilledTo ? 0 : std::min({ReadBytes, PieceBytes - span.Offset, limit - FilledTo});
  // A new piece starts at each multiple of PieceBytes; the last one is filled on.
  if (span.Offset != 0) span.Piece = Pieces.back();
  return span;
}

void TReadWindow::Arrive(TSpan span, size_t got) {
  if (span.Offset == 0) Pieces.push_back(std::move(span.Piece));
  FilledTo += got;
}

size_t TReadWindow::Take(void* to, size_t count, std::vector<std::shared_ptr<TPiece>>& behind) {
  if (!HasBytes()) return 0;
  size_t index = (Position - Base) / PieceBytes;
  size_t offset = (Position - Base) % PieceBytes;
  // Copies from one piece only, so a caller may get fewer bytes than it asked for.
  size_t done = std::min({count, FilledTo - Position, PieceBytes - offset});
  std::memcpy(to, Pieces[index]->Bytes() + offset, done);
  Position += done;
  // At least one whole piece stays behind Position for seeks back: with pieces of 100 bytes and
  // Base 0, nothing goes at 199, and at 200 the first piece goes and Base becomes 100.
  while (Position >= Base + 2 * PieceBytes) {
    behind.push_back(std::move(Pieces.front()));
    Pieces.pop_front();
    Base += PieceBytes;
  }
  return done;
}

int64_t TReadWindow::Seek(int64_t offset, int whence) {
  int64_t from = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(Position)
                 : whence == SEEK_END ? static_cast<int64_t>(FileBytes)
                                      : -1;
  int64_t position = from + offset;
  if (from < 0 || position < static_cast<int64_t>(Base) ||
      position > static_cast<int64_t>(FileBytes)) {
    return -1;
  }
  Position = static_cast<size_t>(position);
  return position;
}

std::deque<std::shared_ptr<TReadWindow::TPiece>> TReadWindow::Release() {
  return std::exchange(Pieces, {});
}

size_t TReadWindow::HeldBytes() {
  return HeldPieces * PieceBytes;
}
