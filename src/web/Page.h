// The one HTML page of the jukebox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "player/Catalogue.h"

class TSession;

// Every line of the page that only the catalogue decides (all but the heading
// of the current song), rendered once into wire bytes. The catalogue does not
// change after start-up, so neither does the page.
class TPage {
 public:
  explicit TPage(const TSongList& songs);

 private:
  friend int32_t SendPage(TSession& session, const TPage& page);

  std::string Bytes;
  size_t HeadingAt = 0;  // where the heading of the current song goes
};

// Writes the page into the session's answer: its lines, with the heading of
// the current song, if one is set, in its place.
int32_t SendPage(TSession& session, const TPage& page);
