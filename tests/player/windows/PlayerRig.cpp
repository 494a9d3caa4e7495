#include "PlayerRig.h"

// Windows' names are UTF-16, and "\\" separates folders there: none of Linux's
// extra entries can be made (its FIFO, device and share are Linux's own).
// Windows' device names are the song file tests' matter (SongFileTest.cpp).
// The song long is a file in the folder, not a link: links need a privilege
// there. It is catalogued as the player starts, so it is there by then.
void MakeSystemEntries(const TPlayerRig& rig, const std::filesystem::path&) {
  std::filesystem::copy_file(FixturePath("noise-a.mp3"), rig.LongSong());
}

std::filesystem::path TPlayerRig::LongSong() const {
  return Folder->Path() / "mp3" / "long.mp3";
}
