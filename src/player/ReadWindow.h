// The bytes of one song file that are held in memory: from a piece behind the
// decoder's position to a bounded number of bytes ahead of it, in pieces that
// come and go whole. It knows neither files nor threads: its owner fills it
// from the file and guards it with a lock of its own (see TSongReader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/MemoryPiece.h"

class TReadWindow {
 public:
  // Memory comes and goes in pieces of this size: a huge page, where the
  // system has them.
  static constexpr size_t PieceBytes = TMemoryPiece::Bytes;
  // What one read of the file asks for at most; PieceBytes is a multiple of it.
  static constexpr size_t ReadBytes = 256 * 1024;

  // One piece of a song's bytes, counted while it is held (see HeldBytes).
  class TPiece {
   public:
    TPiece();
    ~TPiece();
    TPiece(const TPiece&) = delete;
    TPiece& operator=(const TPiece&) = delete;

    // Null when the system had no memory for it.
    char* Bytes() const { return Memory.Get(); }

   private:
    const TMemoryPiece Memory;
  };

  // Where the next bytes of the file go: Count bytes from the file offset From,
  // to Offset in Piece. The bytes of a piece before the filled end never change
  // again, so the span may be filled outside its owner's lock while the decoder
  // takes earlier bytes of the same piece.
  struct TSpan {
    size_t From = 0;
    size_t Count = 0;
    size_t Offset = 0;
    // Null where a new piece is due: MakePiece makes it, outside any lock.
    std::shared_ptr<TPiece> Piece;

    // False when the system had no memory for the piece that was due.
    bool MakePiece();
    char* To() const { return Piece->Bytes() + Offset; }
  };

  // The window over a file of size bytes that is filled at most ahead bytes
  // beyond the position (at least a piece).
  TReadWindow(size_t size, size_t ahead);

  size_t Size() const { return FileBytes; }
  // The end of the bytes that are in: [start of the first piece, Filled()).
  size_t Filled() const { return FilledTo; }
  // The whole file is in.
  bool Full() const { return FilledTo == FileBytes; }
  // Another read fits ahead of the position.
  bool HasRoom() const { return FilledTo + ReadBytes <= Position + Ahead; }
  // The byte at the position is in.
  bool HasBytes() const { return Position < FilledTo; }

  // The next read: it ends at a piece's end, at ReadBytes, and at the file
  // offset limit; Count is 0 once the bytes before limit are all in.
  TSpan Next(size_t limit) const;
  // got bytes, 0 < got <= span.Count, of the span that Next gave last have
  // come. Not after Release.
  void Arrive(TSpan span, size_t got);

  // Copies the bytes from the position on, at most count and none past a piece,
  // and moves past them; 0 where the byte at the position is not in. One piece
  // stays behind the position, for a decoder that steps back a little; those
  // further behind go to behind, to be let go of after the owner's lock.
  size_t Take(void* to, size_t count, std::vector<std::shared_ptr<TPiece>>& behind);
  // Moves the position like lseek; -1 for a position before the bytes still
  // held or past the end of the file, or an unknown whence.
  int64_t Seek(int64_t offset, int whence);
  // Hands over every piece, to be let go of after the owner's lock.
  std::deque<std::shared_ptr<TPiece>> Release();

  // The bytes of memory that the pieces of the process hold.
  static size_t HeldBytes();

 private:
  const size_t FileBytes;
  const size_t Ahead;
  // The pieces from the file offset Base on.
  std::deque<std::shared_ptr<TPiece>> Pieces;
  size_t Base = 0;
  size_t FilledTo = 0;
  // The decoder's position in the file.
  size_t Position = 0;
};
