// The one HTML page of the jukebox.
#pragma once

#include <cstdint>

class TSession;

// Renders every line of the page that only the catalogue decides (all but the
// heading of the current song) into wire bytes, from SongList as it stands.
// Start-up calls it once the catalogue is read, and whoever changes SongList
// afterwards calls it again; a page already being written keeps the bytes it
// started with. Without it, the first page renders them.
void PreparePage();

// Writes the page into the session's answer: the prepared lines, with the
// heading of the current song, if one is set, in its place.
int32_t SendPage(TSession& session);
