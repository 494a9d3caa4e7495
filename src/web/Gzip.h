// Gzip built from pieces compressed apart. A piece that ends with a full flush
// ends on a byte boundary with nothing to refer back to, so pieces can follow
// one another in one deflate stream; the last piece ends the stream. Only the
// gzip trailer sees the whole: its CRC-32 combines the pieces' own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

class TDeflatePiece {
 public:
  enum class TEnd { Flush, Finish };

  // Compresses bytes as raw deflate blocks at zlib's default level. Finish ends
  // the stream; Flush lets another piece follow.
  TDeflatePiece(std::string_view bytes, TEnd end);

  std::string Deflated;
  uint32_t Crc = 0;   // CRC-32 of the uncompressed bytes
  size_t Length = 0;  // of the uncompressed bytes
};

// The ten bytes that open a gzip member: deflate, no name, no time, Unix.
inline constexpr std::string_view GzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10};

// The eight bytes that end a gzip member whose data are the pieces, in order:
// their combined CRC-32 and their total length, both modulo 2^32, little-endian.
std::array<char, 8> GzipTrailer(std::initializer_list<const TDeflatePiece*> pieces);
