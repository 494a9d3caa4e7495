// A jukebox server on an ephemeral port with the real request handler, over a
// catalogue that each test fills itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "http/WebServer.h"
#include "player/Catalogue.h"
#include "player/Playback.h"

class TWebTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds a song as start-up would from the folder entry name + ".mp3", with the
  // next ID of this test's catalogue (1, 2, 3, ...).
  TSong& AddSong(const TText& name);

  // The page that a GET of url gets, after the head.
  std::string Get(const std::string& url = "/");
  // The page that a POST with the given body gets, after the head; the body is
  // in the text/plain encoding unless told otherwise.
  std::string Post(const std::string& body, const std::string& contentType = "text/plain");
  // The whole answer to request.
  std::string Request(const std::string& request);

  // The lines the handler logged since the test began; the player's own
  // lines (songs here have no files) are left out.
  std::vector<std::string> LoggedLines() const;

 private:
  // The port of a server whose page shows the catalogue as it stands.
  int ServerPort();
  void StopServer();

  std::unique_ptr<TSongList> SavedSongList;
  // Guards Server, Loop and CatalogueChanged: requests may come from several threads.
  std::mutex ServerMutex;
  std::unique_ptr<TWebServer> Server;
  std::optional<TServerLoop> Loop;
  bool CatalogueChanged = false;
  std::optional<TLogCapture> Log;
};

// The page's lines as a browser receives them.
namespace ExpectedPage {
std::string Head();
std::string Heading(const std::string& shownName);
std::string Controls();
std::string SongBlock(int id, const std::string& shownName);
std::string Tail();
}  // namespace ExpectedPage

// What follows the head of an answer to an HTTP/1.1 request, which must state
// its length and, as the page's answer does, that it varies by Accept-Encoding.
std::string AfterHead(const std::string& answer);

// The bytes that a gzip member decodes to; a failure where bytes are not
// exactly one whole member.
std::string Gunzip(const std::string& gzip);

// Cuts an answer into its lines; the last line's CR LF must end the answer.
std::vector<std::string> PageLines(const std::string& answer);
