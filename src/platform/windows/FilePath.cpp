#include "platform/FilePath.h"

#include <windows.h>

#include <memory>
#include <string_view>

#include "platform/windows/LongPath.h"

namespace {

// Ends the search on every path out of FolderEntries.
struct TSearchCloser {
  void operator()(HANDLE search) const { FindClose(search); }
};

}  // namespace

std::filesystem::path FilePath(TTextView text) {
  // Windows' names are UTF-16 already: the units go through as they are, lone
  // surrogates included.
  return std::wstring(text.begin(), text.end());
}

std::vector<TText> FolderEntries(const std::filesystem::path& folder) {
  std::vector<TText> names;
  std::wstring pattern = LongPath(folder);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry;
  HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (first == INVALID_HANDLE_VALUE) return names;
  std::unique_ptr<void, TSearchCloser> search(first);
  do {
    std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name.begin(), name.end());
  } while (FindNextFileW(search.get(), &entry));
  return names;
}
