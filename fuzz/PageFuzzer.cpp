// Fuzzes the page and its gzip form: the input bytes are a folder of song
// files, their names cut at each "/" (which no file name holds) and the first
// byte choosing the current song. Each name goes through the catalogue as a
// listed entry would; the page is rendered, and the gzip of the version that
// shows the chosen song, and of the one that shows none, must decode to that
// version's page byte for byte.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "player/Catalogue.h"
#include "web/Page.h"

namespace {

// Joins pieces.
template <size_t N>
std::string Joined(const std::array<std::string_view, N>& pieces) {
  std::string whole;
  for (std::string_view piece : pieces) whole += piece;
  return whole;
}

// The bytes one whole gzip member decodes to; aborts on anything else.
std::string Gunzip(const std::string& gzip) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) std::abort();
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  std::string decoded;
  int status = Z_OK;
  while (status == Z_OK) {
    char chunk[65536];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    decoded.append(chunk, sizeof chunk - stream.avail_out);
  }
  if (status != Z_STREAM_END || stream.avail_in != 0) std::abort();
  return decoded;
}

void CheckVersion(const TPage& page, const TSong* song) {
  std::shared_ptr<const TPageVersion> version = page.Version(song);
  if (version->Song() != song) std::abort();
  if (Gunzip(Joined(version->Gzip())) != Joined(version->Identity())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned char choice = input.empty() ? 0 : static_cast<unsigned char>(input.front());
  if (!input.empty()) input.remove_prefix(1);

  TSongList songs;
  for (size_t start = 0; start <= input.size() && !input.empty();) {
    size_t end = std::min(input.find('/', start), input.size());
    songs.push_back(
        TSong::Numbered(static_cast<int32_t>(songs.size()) + 1,
                        SongFolder + FromUtf8(input.substr(start, end - start)) + u".mp3"));
    start = end + 1;
  }
  const TPage page(songs);
  const TSong* current =
      songs.empty() || choice == 0 ? nullptr : songs[choice % songs.size()].get();
  CheckVersion(page, current);
  CheckVersion(page, nullptr);
  return 0;
}
