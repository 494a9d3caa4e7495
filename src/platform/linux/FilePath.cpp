#include "platform/FilePath.h"

#include <dirent.h>

#include <memory>
#include <string_view>

namespace {

// Closes the folder on every path out of FolderEntries.
struct TFolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};

}  // namespace

std::filesystem::path FilePath(TTextView text) {
  return ToFileName(text);
}

std::vector<TText> FolderEntries(const std::filesystem::path& folder) {
  std::vector<TText> names;
  std::unique_ptr<DIR, TFolderCloser> listing(opendir(folder.c_str()));
  if (!listing) return names;
  while (const dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    // Names that are not UTF-8 come through losslessly (see FromUtf8).
    if (name != "." && name != "..") names.push_back(FromUtf8(name));
  }
  return names;
}
