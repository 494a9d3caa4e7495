// The song files as the catalogue lists them and the reader opens them, in a
// folder that tests/player/make-song-folder made: names beyond ASCII, names
// of Windows' devices, what holds no song, and songs over 2 and 4 GiB. The same
// on Linux and Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "player/Catalogue.h"
#include "player/SongDecoder.h"
#include "player/SongReader.h"

namespace {

// The bytes of the file that every song of the folder copies.
std::string ReferenceBytes() {
  std::ifstream in("reference.mp3", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole file, through the reader, as the player takes it; empty when the
// reader refused the file or its bytes could not be read.
std::string ReadSong(const TText& path) {
  std::unique_ptr<TSongReader> reader = TSongReader::Open(NativePath(path));
  if (!reader || !reader->ReadStart(reader->Size())) return {};
  std::string bytes(reader->Size(), '\0');
  for (size_t got = 0; got < bytes.size();) {
    ssize_t n = reader->Read(bytes.data() + got, bytes.size() - got);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return bytes;
}

struct TNamedSong {
  TText File;  // the entry in mp3/
  TText Name;  // its display name
};

// Names beyond ASCII, in and beyond the Basic Multilingual Plane's Latin
// letters, and the names of Windows' devices, which Windows would otherwise
// open in place of the file.
const std::vector<TNamedSong> Songs = {
    {u"café.mp3", u"café"},
    {u"€ 5.mp3", u"€ 5"},
    {u"♫ tune.mp3", u"♫ tune"},
    {u"Ünïcödé ♫ €.mp3", u"Ünïcödé ♫ €"},
    {u"CON.mp3", u"CON"},
    {u"nul.mp3", u"nul"},
    {u"Aux.mp3", u"Aux"},
    {u"com1.mp3", u"com1"},
    {u"LPT9.mp3", u"LPT9"},
    {u"prn.mp3", u"prn"},
    {u"CON.trailing.mp3", u"CON.trailing"},
};

void PrintTo(const TNamedSong& song, std::ostream* out) {
  *out << ToUtf8(song.File);
}

class TSongFileTest : public testing::TestWithParam<TNamedSong> {};

TEST_P(TSongFileTest, IsListedUnderItsNameAndReadsAsTheFileItNames) {
  const TNamedSong& song = GetParam();
  std::vector<TText> names = ListFolder(SongFolder);
  ASSERT_NE(std::find(names.begin(), names.end(), song.File), names.end())
      << ToUtf8(song.File) << " is not listed";
  TText path = SongFolder + song.File;
  EXPECT_EQ(DisplayName(path), song.Name);
  std::string reference = ReferenceBytes();
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(ReadSong(path), reference) << ToUtf8(path);
}

TEST_P(TSongFileTest, DecodesForTheLengthOfTheFileItNames) {
  TText path = SongFolder + GetParam().File;
  std::unique_ptr<TSongReader> reader = TSongReader::Open(NativePath(path));
  ASSERT_TRUE(reader) << ToUtf8(path);
  ASSERT_TRUE(reader->ReadStart(reader->Size()));
  ASSERT_TRUE(reader->StartThread());
  std::unique_ptr<TSongDecoder> decoder = TSongDecoder::Open(std::move(reader), {44100, 2});
  ASSERT_TRUE(decoder) << ToUtf8(path);
  // The reference: 0.6 s of noise, which the encoder pads by a frame or two.
  EXPECT_GT(decoder->Seconds(), 0.55);
  EXPECT_LT(decoder->Seconds(), 0.7);
}

INSTANTIATE_TEST_SUITE_P(Names, TSongFileTest, testing::ValuesIn(Songs),
                         [](const testing::TestParamInfo<TNamedSong>& info) {
                           return "Song" + std::to_string(info.index);
                         });

TEST(TSongFileRefusalTest, AFolderAnEmptyFileAndAMissingFileAreNoSongs) {
  for (TTextView file : {u"folder.mp3", u"empty.mp3", u"missing.mp3"}) {
    EXPECT_EQ(TSongReader::Open(NativePath(SongFolder + TText(file))), nullptr) << ToUtf8(file);
  }
}

// Songs whose size passes what 32 bits hold, signed and unsigned: 10 s of
// music at 128 kbit/s, then a hole, which no read of these tests reaches. A
// song's length, without a header that states it, is reckoned from its size.
class TBigSongTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam())) {
      GTEST_SKIP() << "the build folder's file system keeps no holes: no song over 2 GiB";
    }
  }
};

TEST_P(TBigSongTest, ReaderSeeksPastTheOffsetsOf32Bits) {
  std::unique_ptr<TSongReader> reader = TSongReader::Open(GetParam());
  ASSERT_TRUE(reader);
  auto size = static_cast<int64_t>(std::filesystem::file_size(GetParam()));
  EXPECT_EQ(static_cast<int64_t>(reader->Size()), size);
  // Where libmpg123 looks for the size as it opens the song.
  EXPECT_EQ(reader->Seek(0, SEEK_END), size);
  EXPECT_EQ(reader->Seek(-1, SEEK_CUR), size - 1);
  EXPECT_EQ(reader->Seek(size, SEEK_SET), size);
  EXPECT_EQ(reader->Seek(1, SEEK_END), -1);
  EXPECT_EQ(reader->Seek(0, SEEK_SET), 0);
}

TEST_P(TBigSongTest, DecoderOpensItWithTheLengthOfItsSize) {
  std::unique_ptr<TSongReader> reader = TSongReader::Open(GetParam());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->ReadStart(TSongReader::PieceBytes));
  ASSERT_TRUE(reader->StartThread());
  double seconds = static_cast<double>(reader->Size()) * 8 / 128000;
  std::unique_ptr<TSongDecoder> decoder = TSongDecoder::Open(std::move(reader), {44100, 2});
  ASSERT_TRUE(decoder) << GetParam();
  EXPECT_NEAR(decoder->Seconds(), seconds, seconds / 100);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TBigSongTest, testing::Values("over-2GiB.mp3", "over-4GiB.mp3"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? "Over2GiB" : "Over4GiB";
                         });

}  // namespace
