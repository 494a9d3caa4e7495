// The one HTML page of the jukebox.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "player/Catalogue.h"
#include "web/Gzip.h"

class TSession;
class TPage;

// The page as it stands while one song is current (or none): its bytes as they
// are, and as gzip. Built once per change of song, never changed afterwards,
// and shared by every answer that sends it, so that each answer is one whole
// version however the song changes meanwhile. It refers to the page's bytes,
// which outlive it.
class TPageVersion {
 public:
  TPageVersion(const TPage& page, const TSong* song);

  const TSong* Song() const { return SongShown; }

  // The page as it is, in pieces to be sent in order.
  std::array<std::string_view, 3> Identity() const;
  // The page as one gzip member, in pieces to be sent in order.
  std::array<std::string_view, 4> Gzip() const;

 private:
  const TPage& Page;
  const TSong* SongShown;
  std::string Heading;          // the heading's lines; empty without a song
  std::string GzipHeading;      // Heading as deflate blocks ending in a full flush
  std::array<char, 8> GzipEnd;  // the trailer of the whole member
};

// Every line of the page that only the catalogue decides (all but the heading
// of the current song), rendered once into wire bytes and compressed once. The
// catalogue does not change after start-up, so neither do these.
class TPage {
 public:
  explicit TPage(const TSongList& songs);

  // The version of the page that shows song (none when null): the latest one
  // built while it still shows that song, else a new one.
  std::shared_ptr<const TPageVersion> Version(const TSong* song) const;

 private:
  friend class TPageVersion;

  struct TRendered {
    std::string Bytes;
    size_t HeadingAt = 0;
  };
  static TRendered Render(const TSongList& songs);
  explicit TPage(TRendered rendered);

  std::string Bytes;
  size_t HeadingAt = 0;  // where the heading of the current song goes
  // What comes before the heading and after it, compressed apart; the first
  // piece ends with a full flush, so that the heading can follow it.
  TDeflatePiece GzipBefore;
  TDeflatePiece GzipAfter;
  std::string GzipStart;  // the gzip header, then GzipBefore's blocks

  mutable std::mutex LatestMutex;
  mutable std::shared_ptr<const TPageVersion> Latest;  // guarded by LatestMutex
};

// Writes the page into the session's answer, with the heading of the current
// song, if one is set, in its place: as gzip where the client accepts it.
int32_t SendPage(TSession& session, const TPage& page);
