/*
 * Runs web requests against a server built over a catalogue that belongs to one test, and checks
 * the answers byte for byte. Get and Post write raw HTTP text; Request gets a port from
 * ServerPort, which starts or replaces the server when needed, and AfterHead checks the head and
 * passes the body on. The ExpectedPage pieces join into the HTML to compare with: Head opens tags
 * that Tail closes, with the song blocks inside the div that Controls opens.
 */
#include "WebTest.h"

#include <zlib.h>

#include <array>
#include <memory>
#include <utility>

#include "web/RequestHandler.h"

void TWebTest::SetUp() {
  // SongList outlives the fixture, so its content is set aside here and TearDown puts it back.
  SavedSongList = std::move(SongList);
  // The player as start-up leaves it before any change of song. Without an
  // audio engine no song loads, so commands change no sound.
  TMusicPlayer::Reset();
  SongList = std::make_unique<TSongList>();
  Log.emplace();
}

void TWebTest::TearDown() {
  // The server stops while the list its handler was made from still exists; the assignment to
  // SongList below destroys that list.
  StopServer();
  Log.reset();
  SongList = std::move(SavedSongList);
  TMusicPlayer::Reset();
}

TSong& TWebTest::AddSong(const TText& name) {
  std::lock_guard lock(ServerMutex);
  SongList->push_back(
      TSong::Numbered(static_cast<int32_t>(SongList->size()) + 1, SongFolder + name + u".mp3"));
  CatalogueChanged = true;
  return *SongList->back();
}

// The page is rendered once, when its server is created, as at start-up.
// Tests fill the catalogue as they go, so a request after a change of it
// goes to a new server.
int TWebTest::ServerPort() {
  // Held through check and creation, so of two threads asking at once the second waits, then finds
  // the first one's server.
  std::lock_guard lock(ServerMutex);
  if (Server && !CatalogueChanged) return Server->Port();
  StopServer();
  // Port 0 lets the system pick a free port, which Port() then reports.
  Server = TWebServer::Create(0, MakeRequestHandler(*SongList));
  CatalogueChanged = false;
  Loop.emplace(*Server);
  return Server->Port();
}

void TWebTest::StopServer() {
  // The loop was built on *Server, so it goes first. No lock is taken here: ServerPort calls this
  // with ServerMutex held, and locking a std::mutex twice in one thread is undefined.
  Loop.reset();
  Server.reset();
}

std::vector<std::string> TWebTest::LoggedLines() const {
  std::vector<std::string> lines;
  for (std::string& line : Log->Lines()) {
    if (line == "Play()" || line == "Pause()" || line.starts_with("NewSong( ")) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::string TWebTest::Request(const std::string& request) {
  return Exchange(ServerPort(), request);
}

std::string TWebTest::Get(const std::string& url) {
  return AfterHead(Request("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

std::string TWebTest::Post(const std::string& body, const std::string& contentType) {
  return AfterHead(Request("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body));
}

namespace ExpectedPage {

std::string Head() {
  return "<html>\r\n"
         "<head><title>Tolvane</title></head>\r\n"
         "<body>\r\n"
         "<center>\r\n";
}

// The name goes in unchanged, so callers pass it in the form the page shows.
std::string Heading(const std::string& shownName) {
  return "<h2 style=\"font-family: Arial; display:inline;\">Currently Playing: " + shownName +
         "</h2>\r\n<br />\r\n";
}

std::string Controls() {
  // The capital M in this form's Method counts, as the comparison is by exact text.
  return "<form style=\"display:inline;\" Method=\"post\" enctype=\"text/plain\">\r\n"
         "<input type=\"hidden\" name=\"form_name\" value=\"play\" />\r\n"
         "<input type=\"submit\" value=\"Play\" />\r\n"
         "</form>\r\n"
         "<form style=\"display:inline;\" method=\"post\" enctype=\"text/plain\">\r\n"
         "<input type=\"hidden\" name=\"form_name\" value=\"pause\" />\r\n"
         "<input type=\"submit\" value=\"Pause\" />\r\n"
         "</form>\r\n"
         "<br />\r\n"
         "<br />\r\n"
         "<div>\r\n"
         "<h3 style=\"display:inline; font-family:Arial;\">Tracklist</h3>\r\n"
         "<br />\r\n";
}

std::string SongBlock(int id, const std::string& shownName) {
  return "<form style=\"display:inline;\" method=\"post\" enctype=\"text/plain\">\r\n"
         "<input type=\"hidden\" name=\"form_name\" value=\"changesong\" />\r\n"
         "<input type=\"hidden\" name=\"song_id\" value=\"" +
         std::to_string(id) +
         "\" />\r\n"
         "<input type=\"submit\" value=\"" +
         shownName +
         "\" />\r\n"
         "</form>\r\n"
         "<br />\r\n";
}

std::string Tail() {
  return "</div>\r\n"
         "</center>\r\n"
         "</body>\r\n"
         "</html>\r\n";
}

}  // namespace ExpectedPage

std::string AfterHead(const std::string& answer) {
  // The page holds no empty line, so the first one ends the head.
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no head in the answer: " << answer;
    return answer;
  }
  std::string rest = answer.substr(end + 4);
  // The expected head is built from the length of what really arrived, so a wrong Content-Length
  // fails here.
  EXPECT_EQ(answer.substr(0, end + 4), AnswerHead("HTTP/1.1", rest.size(), TBodyCoding::Identity));
  return rest;
}

std::vector<std::string> PageLines(const std::string& answer) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\r\n\r\nb\r\n", start goes 0, 3, 5, 8 and the lines are "a", "" and "b"; 8 is the size,
  // so the check below passes. Text after the last CR LF is not returned.
  for (size_t end; (end = answer.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(answer.substr(start, end - start));
  }
  EXPECT_EQ(start, answer.size()) << "the answer does not end with CR LF";
  return lines;
}

std::string Gunzip(const std::string& gzip) {
  z_stream stream{};
  // 16 + 15: a gzip wrapper around a deflate stream of any window.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) {
    ADD_FAILURE() << "no inflater";
    return {};
  }
  // Made only once inflateInit2 has succeeded; it frees zlib's state on every way out.
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  std::string decoded;
  std::array<char, 65536> chunk;
  int status = Z_OK;
  // 150000 decoded bytes take three rounds: 65536, 65536 and 18928. Input cut short ends the loop
  // too, since inflate returns Z_BUF_ERROR when it can make no progress.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    decoded.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "the gzip does not decode whole";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes follow the gzip member";
  return decoded;
}
