// The song catalogue: the numbered songs found in the folder mp3/ at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "text/Text.h"

class TSong {
 public:
  int32_t ID = 0;  // 1, 2, 3, ... in catalogue order
  TText Path;      // "mp3\" + the entry name, as the folder listing gave it
  TText Name;      // the entry name without its extension

  // A song with the next ID, the path, and the display name of the path.
  static std::unique_ptr<TSong> Create(const TText& path);
  // The same with the ID given, which draws none: for a list that is numbered
  // on its own, from 1, whatever songs the process made before.
  static std::unique_ptr<TSong> Numbered(int32_t id, const TText& path);
  // Gives the song the next ID of the process.
  int32_t GenerateID();

 private:
  // The next ID to hand out: 1 at first, then one more per song made. Only
  // start-up makes songs (the catalogue is read on the main thread before any
  // other thread exists), so it needs no lock.
  static inline int32_t NextID = 1;
};

// The songs in catalogue order. Filled once at start-up, read only afterwards,
// so connection threads walk it without a lock; it owns its songs for the whole run.
using TSongList = std::vector<std::unique_ptr<TSong>>;
extern std::unique_ptr<TSongList> SongList;

// The folder the catalogue is read from, as the song paths spell it.
inline constexpr char16_t SongFolder[] = u"mp3\\";

// The extension of a path ("\" counts as "/"): the text after the last "."
// that no "/" follows; empty when there is none.
TText FileExtension(TTextView path);

// The display name of a path: without its extension, then without its folder.
TText DisplayName(TTextView path);

// The path the system opens for a song path: the folder text "mp3\" becomes
// the folder mp3 and the entry name goes back to the very name the folder
// listing gave.
std::filesystem::path NativePath(TTextView path);

// The names of all entries of a folder but "." and "..", in the order the
// system enumerates them; empty when the folder cannot be read. "\" in the
// folder text counts as "/".
std::vector<TText> ListFolder(TTextView folder);
