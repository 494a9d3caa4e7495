#include "web/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace {

// zlib counts in 32-bit units: larger inputs go in turns.
constexpr size_t MaxStep = std::numeric_limits<uInt>::max();

struct TDeflateEnd {
  void operator()(z_stream* stream) const { deflateEnd(stream); }
};

uint32_t Crc32(std::string_view bytes) {
  uLong crc = crc32(0, nullptr, 0);
  while (!bytes.empty()) {
    size_t step = std::min(bytes.size(), MaxStep);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(step));
    bytes.remove_prefix(step);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

TDeflatePiece::TDeflatePiece(std::string_view bytes, TEnd end)
    : Crc(Crc32(bytes)), Length(bytes.size()) {
  z_stream stream{};
  // Negative window bits: raw deflate, without zlib's own header and trailer.
  // With valid arguments the only failure is memory.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::bad_alloc();
  }
  std::unique_ptr<z_stream, TDeflateEnd> owner(&stream);
  // The output goes through a small buffer: one the size of the bound would be
  // cleared and faulted in whole for a page that compresses to a few percent.
  std::array<char, 1 << 16> chunk;
  const int flush = end == TEnd::Finish ? Z_FINISH : Z_FULL_FLUSH;
  for (;;) {
    if (stream.avail_in == 0 && !bytes.empty()) {
      size_t step = std::min(bytes.size(), MaxStep);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      stream.avail_in = static_cast<uInt>(step);
      bytes.remove_prefix(step);
    }
    const int mode = bytes.empty() ? flush : Z_NO_FLUSH;
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int status = deflate(&stream, mode);
    Deflated.append(chunk.data(), chunk.size() - stream.avail_out);
    // Done when the stream has ended, or a flush is complete: all input taken
    // and room left over.
    if (status == Z_STREAM_END) break;
    if (mode == Z_FULL_FLUSH && stream.avail_out > 0) break;
  }
  Deflated.shrink_to_fit();
}

std::array<char, 8> GzipTrailer(std::initializer_list<const TDeflatePiece*> pieces) {
  uLong crc = crc32(0, nullptr, 0);
  uint64_t length = 0;
  for (const TDeflatePiece* piece : pieces) {
    crc = crc32_combine(crc, piece->Crc, static_cast<z_off_t>(piece->Length));
    length += piece->Length;
  }
  std::array<char, 8> trailer;
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    trailer[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return trailer;
}
