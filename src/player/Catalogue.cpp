/*
 * Derives display names, extensions and native file paths from song paths, lists folders, and
 * makes numbered songs. The name and extension helpers first turn "\" into "/", so both spellings
 * give the same result. Create builds a song through Numbered with ID 0, then GenerateID replaces
 * that with the next one.
 */
#include "player/Catalogue.h"

#include "platform/FilePath.h"

std::unique_ptr<TSongList> SongList;

namespace {

// Both separators count as "/".
TText WithSlashes(TTextView path) {
  return ReplaceAll(path, u"\\", u"/");
}

// The position of the "." that starts the extension, counted from 0; npos when
// a "/" follows the last "." or there is none.
size_t ExtensionDot(TTextView path) {
  size_t dot = path.rfind(u'.');
  if (dot == TTextView::npos || path.find(u'/', dot) != TTextView::npos) return TTextView::npos;
  return dot;
}

}  // namespace

TText FileExtension(TTextView path) {
  TText slashed = WithSlashes(path);
  size_t dot = ExtensionDot(slashed);
  return dot == TTextView::npos ? TText() : slashed.substr(dot + 1);
}

TText DisplayName(TTextView path) {
  TText name = WithSlashes(path);
  size_t dot = ExtensionDot(name);
  // "mp3/a.b.mp3" has its dot at 7 and becomes "mp3/a.b"; cutting the folder first would make that
  // position wrong.
  if (dot != TTextView::npos) name.resize(dot);
  size_t slash = name.rfind(u'/');
  return slash == TTextView::npos ? name : name.substr(slash + 1);
}

std::filesystem::path NativePath(TTextView path) {
  TTextView folder = SongFolder;
  if (!path.starts_with(folder)) return FilePath(path);
  // Only the prefix is swapped: a "\" inside the entry name reaches FilePath unchanged.
  return std::filesystem::path("mp3") / FilePath(path.substr(folder.size()));
}

std::vector<TText> ListFolder(TTextView folder) {
  TText path = WithSlashes(folder);
  if (!path.empty() && path.back() == u'/') path.pop_back();
  return FolderEntries(FilePath(path));
}

std::unique_ptr<TSong> TSong::Create(const TText& path) {
  std::unique_ptr<TSong> song = Numbered(0, path);
  song->GenerateID();
  return song;
}

std::unique_ptr<TSong> TSong::Numbered(int32_t id, const TText& path) {
  auto song = std::make_unique<TSong>();
  song->ID = id;
  song->Path = path;
  song->Name = DisplayName(path);
  return song;
}

int32_t TSong::GenerateID() {
  ID = NextID++;
  return 0;
}
