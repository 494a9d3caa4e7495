#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "WebTest.h"
#include "web/Gzip.h"

namespace {

// Bytes that compress to about a third: random letters of four.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>('a' + random() % 4);
  return bytes;
}

// Pieces compressed apart, each but the last ending with a full flush, joined
// behind the header and before the trailer, decode as one member to the pieces'
// bytes in order: whatever their sizes, an empty one included, and across the
// 64 KiB reach of deflate's references and zlib's own buffers.
TEST(Gzip, PiecesCompressedApartJoinIntoOneMember) {
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"", "", ""},
      {"a", "b", "c"},
      {"<html>\r\n", "", "</html>\r\n"},
      {Noise(100000, 1), "heading", Noise(300000, 2)},
      {std::string(200000, 'x'), std::string(70000, 'x'), std::string(200000, 'x')},
      {Noise(5, 3), Noise(1 << 20, 4)},
  };
  for (const std::vector<std::string>& bytes : cases) {
    std::vector<TDeflatePiece> pieces;
    std::string whole;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool last = i + 1 == bytes.size();
      pieces.emplace_back(bytes[i],
                          last ? TDeflatePiece::TEnd::Finish : TDeflatePiece::TEnd::Flush);
      whole += bytes[i];
    }
    std::string gzip(GzipHeader);
    for (const TDeflatePiece& piece : pieces) gzip += piece.Deflated;
    std::array<char, 8> trailer;
    switch (pieces.size()) {
      case 1:
        trailer = GzipTrailer({&pieces[0]});
        break;
      case 2:
        trailer = GzipTrailer({&pieces[0], &pieces[1]});
        break;
      default:
        trailer = GzipTrailer({&pieces[0], &pieces[1], &pieces[2]});
    }
    gzip.append(trailer.data(), trailer.size());
    EXPECT_EQ(Gunzip(gzip), whole) << "pieces of " << whole.size() << " bytes";
    if (whole.size() > 1000) {
      EXPECT_LT(gzip.size(), whole.size() / 2);
    }
  }
}

}  // namespace
