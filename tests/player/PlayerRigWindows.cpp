#include "PlayerRig.h"

// Windows' names are UTF-16, and "\\" separates folders there: none of Linux's
// extra entries can be made (its FIFO, device and share are Linux's own).
// Windows' device names are the song file tests' matter (SongFileTest.cpp).
void MakeSystemEntries(const TPlayerRig&, const std::filesystem::path&) {}
