// The read window alone, filled from bytes in memory as the reader fills it from
// a file: no thread, no file, so every step can be looked at.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "player/ReadWindow.h"

namespace {

constexpr size_t Piece = TReadWindow::PieceBytes;

// The byte at each offset of the file: the offset's own bytes, so that any byte
// out of place shows.
char ByteAt(size_t offset) {
  return static_cast<char>((offset >> (8 * (offset % 4))) ^ (offset % 251));
}

// Fills the window's next span as a read of the file would, giving at most
// most bytes; the bytes that came.
size_t FillNext(TReadWindow& window, size_t limit, size_t most = SIZE_MAX) {
  TReadWindow::TSpan span = window.Next(limit);
  if (span.Count == 0) return 0;
  EXPECT_EQ(span.From, window.Filled());
  EXPECT_TRUE(span.MakePiece());
  size_t got = std::min(span.Count, most);
  for (size_t i = 0; i < got; ++i) span.To()[i] = ByteAt(span.From + i);
  window.Arrive(std::move(span), got);
  return got;
}

// Takes up to count bytes at the position and checks them; the bytes taken.
size_t TakeAndCheck(TReadWindow& window, size_t position, size_t count) {
  std::vector<char> bytes(count);
  std::vector<std::shared_ptr<TReadWindow::TPiece>> behind;
  size_t got = window.Take(bytes.data(), count, behind);
  for (size_t i = 0; i < got; ++i) {
    if (bytes[i] != ByteAt(position + i)) {
      ADD_FAILURE() << "byte " << position + i << " out of place";
      break;
    }
  }
  return got;
}

TEST(TReadWindowTest, ReadsAheadNoFurtherThanTheWindowAndGivesBackWhatThePositionPassed) {
  struct TCase {
    const char* Kind;
    size_t Size;
    size_t Ahead;
    size_t ReadMost;  // what one read of the file gives at most
    size_t TakeMost;  // what the decoder asks for at once
  };
  const std::vector<TCase> cases = {
      {"whole reads", 9 * Piece + 12345, 2 * Piece, SIZE_MAX, 100000},
      {"short reads", 5 * Piece + 1, 3 * Piece, 4097, 65536},
      {"window below a piece", 4 * Piece, 1, SIZE_MAX, 4608},
      {"file in one piece", 1000, 2 * Piece, 333, 7},
      {"a whole number of pieces", 4 * Piece, Piece, SIZE_MAX, Piece},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    size_t before = TReadWindow::HeldBytes();
    TReadWindow window(c.Size, c.Ahead);
    size_t ahead = std::max(c.Ahead, Piece);
    size_t position = 0;
    while (position < c.Size) {
      while (window.HasRoom() && !window.Full()) FillNext(window, c.Size, c.ReadMost);
      // Filled up to the window, or the file's end.
      EXPECT_LE(window.Filled(), position + ahead);
      if (!window.Full()) {
        EXPECT_GT(window.Filled() + TReadWindow::ReadBytes, position + ahead);
      }
      // The pieces held: the one behind the position, the window's, and the
      // one being filled.
      EXPECT_LE(TReadWindow::HeldBytes() - before, ahead + 3 * Piece);
      ASSERT_TRUE(window.HasBytes());
      size_t got = TakeAndCheck(window, position, c.TakeMost);
      ASSERT_GT(got, 0u);
      position += got;
      if (HasFailure()) return;
    }
    EXPECT_FALSE(window.HasBytes());
    EXPECT_EQ(TakeAndCheck(window, position, c.TakeMost), 0u);
    window.Release();
    EXPECT_EQ(TReadWindow::HeldBytes(), before);
  }
}

TEST(TReadWindowTest, ReadsStopAtTheLimitAtPieceEndsAndAtTheReadSize) {
  TReadWindow window(3 * Piece, 3 * Piece);
  EXPECT_EQ(window.Next(1000).Count, 1000u);
  EXPECT_EQ(window.Next(SIZE_MAX).Count, TReadWindow::ReadBytes);
  EXPECT_EQ(window.Next(0).Count, 0u);
  // A read that came short is continued in the same piece.
  EXPECT_EQ(FillNext(window, 1000, 600), 600u);
  TReadWindow::TSpan rest = window.Next(1000);
  EXPECT_EQ(rest.From, 600u);
  EXPECT_EQ(rest.Offset, 600u);
  EXPECT_EQ(rest.Count, 400u);
  EXPECT_NE(rest.Piece, nullptr);
  // Up to the end of the first piece, and no further in one read.
  while (window.Filled() < Piece - 100) FillNext(window, Piece - 100);
  EXPECT_EQ(window.Next(SIZE_MAX).Count, 100u);
  FillNext(window, SIZE_MAX);
  TReadWindow::TSpan next = window.Next(SIZE_MAX);
  EXPECT_EQ(next.Offset, 0u);
  EXPECT_EQ(next.Piece, nullptr) << "a new piece is due at a piece's start";
}

TEST(TReadWindowTest, SeeksWithinTheBytesStillHeldAndTheFile) {
  constexpr size_t Size = 4 * Piece + 10;
  TReadWindow window(Size, 8 * Piece);
  while (!window.Full()) FillNext(window, Size);
  // Past the first two pieces: the first is given back, the second stays behind.
  ASSERT_EQ(window.Seek(2 * Piece + 5, SEEK_SET), static_cast<int64_t>(2 * Piece + 5));
  EXPECT_EQ(TakeAndCheck(window, 2 * Piece + 5, 1), 1u);
  struct TCase {
    int64_t Offset;
    int Whence;
    int64_t Position;  // -1: refused, the position stays
  };
  constexpr int64_t here = 2 * Piece + 6;
  for (const TCase& c : std::vector<TCase>{
           {0, SEEK_SET, -1},
           {static_cast<int64_t>(Piece) - 1, SEEK_SET, -1},
           {static_cast<int64_t>(Piece), SEEK_SET, static_cast<int64_t>(Piece)},
           {10, SEEK_CUR, static_cast<int64_t>(Piece) + 10},
           {-11, SEEK_CUR, -1},
           {0, SEEK_END, static_cast<int64_t>(Size)},
           {1, SEEK_END, -1},
           {-10, SEEK_END, static_cast<int64_t>(4 * Piece)},
           {0, 99, -1},
       }) {
    SCOPED_TRACE(testing::Message() << c.Offset << " from " << c.Whence);
    int64_t before = window.Seek(0, SEEK_CUR);
    EXPECT_EQ(window.Seek(c.Offset, c.Whence), c.Position);
    int64_t now = c.Position < 0 ? before : c.Position;
    EXPECT_EQ(window.Seek(0, SEEK_CUR), now);
    EXPECT_EQ(TakeAndCheck(window, static_cast<size_t>(now), 1),
              now < static_cast<int64_t>(Size) ? 1u : 0u);
    window.Seek(now, SEEK_SET);
  }
  // Near the end, only the piece behind the position is left to go back to.
  EXPECT_EQ(window.Seek(here, SEEK_SET), -1);
  EXPECT_EQ(window.Seek(3 * Piece, SEEK_SET), static_cast<int64_t>(3 * Piece));
}

}  // namespace
