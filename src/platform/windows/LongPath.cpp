/*
 * Builds the path from text alone: normalises it, puts the working folder or its drive before a
 * path without a root name, then adds the prefix.
 */
#include "platform/windows/LongPath.h"

#include <windows.h>

#include <algorithm>

namespace {

constexpr std::wstring_view LongPrefix = L"\\\\?\\";
constexpr std::wstring_view LongUncPrefix = L"\\\\?\\UNC\\";

// The working folder. Not std::filesystem::absolute: that asks
// GetFullPathNameW, which turns a name like "CON.mp3" into the device.
std::wstring WorkingFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return {};
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    // The buffer was too small: length now counts the terminating null too, and the loop asks
    // again.
    folder.resize(length);
  }
}

}  // namespace

std::wstring LongPath(const std::filesystem::path& path) {
  // Behind the prefix Windows resolves no ".." and takes no "/", so both are settled first.
  std::wstring text = path.lexically_normal().native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.starts_with(LongPrefix)) return text;
  if (!path.has_root_name() && !path.has_root_directory()) {
    std::wstring folder = WorkingFolder();
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    text = folder + text;
  } else if (!path.has_root_name()) {
    // "\music\x.mp3": on the working folder's drive.
    text = WorkingFolder().substr(0, 2) + text;
  }
  // "\\server\music" becomes "\\?\UNC\server\music".
  if (text.starts_with(L"\\\\")) return std::wstring(LongUncPrefix) + text.substr(2);
  return std::wstring(LongPrefix) + text;
}
