// Paths handed to Windows' wide file calls, for the Windows side of the platform.
#pragma once

#include <filesystem>
#include <string>

// The path as an absolute "\\?\" path: Windows then takes every name as it
// is, so that a song named like a device ("CON.mp3", "nul.mp3") names the
// file in its folder and not the device, and a name that ends in a dot or a
// space keeps it. A relative path is taken from the working folder.
std::wstring LongPath(const std::filesystem::path& path);
