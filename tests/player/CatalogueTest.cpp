// The catalogue read from a real folder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "PlayerRig.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a folder of its own, with the empty catalogue that start-up
// makes before it reads the folder. The tests run in a process of their own,
// where no song was made before: the IDs they draw start at 1, as at start-up.
class TCatalogueTest : public testing::Test {
 protected:
  void SetUp() override { SongList = std::make_unique<TSongList>(); }
  void TearDown() override { SongList.reset(); }

  TWorkingFolder Folder;
};

struct TEntry {
  std::string Bytes;  // the name on disk
  bool IsFolder;
  std::optional<TText> Text;  // the name as a song path holds it; none: not a song
  TText Name;
};

const std::vector<TEntry> Entries = {
    {"b.mp3", false, u"b.mp3", u"b"},
    {"A.MP3", false, u"A.MP3", u"A"},
    {"c.txt", false, std::nullopt, u""},
    {"d.mp3.bak", false, std::nullopt, u""},
    {"e", true, std::nullopt, u""},
    {"noextension", false, std::nullopt, u""},
    {"x.mp3", true, u"x.mp3", u"x"},
    {".mp3", false, u".mp3", u""},
    {".h.mp3", false, u".h.mp3", u".h"},
    {"My.Song.mp3", false, u"My.Song.mp3", u"My.Song"},
    {"caf\xE9.mp3", false, u"caf\xDCE9.mp3", u"caf\xDCE9"},
    {"\xC3\x9C"
     "ber.Mp3",
     false, u"\u00DCber.Mp3", u"\u00DCber"},
    {"back\\slash.mp3", false, u"back\\slash.mp3", u"slash"},
    {"trailing.mp3.", false, std::nullopt, u""},
};

// The entry names of the folder in the order the system enumerates them.
std::vector<std::string> Enumerate(const char* folder) {
  std::vector<std::string> names;
  DIR* listing = opendir(folder);
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  return names;
}

TEST_F(TCatalogueTest, ListsTheMp3EntriesInEnumerationOrderNumberedFromOne) {
  fs::create_directory("mp3");
  for (const TEntry& entry : Entries) {
    fs::path path = fs::path("mp3") / entry.Bytes;
    if (entry.IsFolder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "not read";
    }
  }
  std::vector<const TEntry*> expected;
  for (const std::string& name : Enumerate("mp3")) {
    auto entry = std::find_if(Entries.begin(), Entries.end(),
                              [&](const TEntry& e) { return e.Bytes == name; });
    if (entry != Entries.end() && entry->Text) expected.push_back(&*entry);
  }

  TMusicPlayer::ReadDirectory();

  ASSERT_EQ(SongList->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const TSong& song = *(*SongList)[i];
    SCOPED_TRACE(expected[i]->Bytes);
    EXPECT_EQ(song.ID, static_cast<int32_t>(i + 1));
    EXPECT_EQ(song.Path, u"mp3\\" + *expected[i]->Text);
    EXPECT_EQ(song.Name, expected[i]->Name);
    EXPECT_EQ(NativePath(song.Path), "mp3/" + expected[i]->Bytes);
    EXPECT_EQ(TMusicPlayer::GetSongFromID(song.ID), &song);
  }
  EXPECT_EQ(TSong::Create(u"mp3\\next.mp3")->ID, static_cast<int32_t>(expected.size() + 1))
      << "each song drew one ID";
  int32_t count = static_cast<int32_t>(SongList->size());
  EXPECT_EQ(TMusicPlayer::GetSongFromID(count), SongList->back().get());
  for (int32_t id : {0, -1, count + 1}) EXPECT_EQ(TMusicPlayer::GetSongFromID(id), nullptr) << id;
}

TEST_F(TCatalogueTest, IsEmptyWithoutAFolderNamedMp3) {
  TMusicPlayer::ReadDirectory();
  EXPECT_TRUE(SongList->empty());
  std::ofstream("mp3") << "a file, not a folder";
  TMusicPlayer::ReadDirectory();
  EXPECT_TRUE(SongList->empty());
  EXPECT_EQ(TMusicPlayer::GetSongFromID(1), nullptr);
}

TEST(TPathRulesTest, ExtensionAndDisplayNameTreatBothSlashesAsSeparators) {
  struct TCase {
    TText Path, Extension, Name;
  };
  for (const TCase& c : std::vector<TCase>{
           {u"mp3\\Intro.mp3", u"mp3", u"Intro"},
           {u"mp3\\My.Song.MP3", u"MP3", u"My.Song"},
           {u"mp3\\.mp3", u"mp3", u""},
           {u"mp3\\a.b\\c", u"", u"c"},
           {u"mp3/a.b/c.d", u"d", u"c"},
           {u"noextension", u"", u"noextension"},
           {u"trailing.", u"", u"trailing"},
       }) {
    EXPECT_EQ(FileExtension(c.Path), c.Extension) << ToUtf8(c.Path);
    EXPECT_EQ(DisplayName(c.Path), c.Name) << ToUtf8(c.Path);
  }
}

}  // namespace
