// Songs many read-ahead windows long: the player holds a window of each song's
// bytes, never the whole file, and gives back what the decoder has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "PlayerRigLinux.h"
#include "player/SongReader.h"

namespace {

constexpr size_t MiB = 1024 * 1024;
// The window the tests read with: the smallest there is.
constexpr size_t Window = TSongReader::PieceBytes;
// The song bytes a reader may hold: the window, the piece the position is in,
// the one behind it and the one being filled.
constexpr size_t HeldBound = Window + 3 * TSongReader::PieceBytes;
// What the player may add to its resident memory while a song plays: those,
// the decoder, the threads' stacks, and the allocator's slack.
constexpr size_t Bound = 16 * MiB;

// The sanitizers keep shadow memory for what the process touched, unmapped or
// not: there resident memory tells nothing about what the player holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ResidentMemoryCounts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool ResidentMemoryCounts = false;
#else
constexpr bool ResidentMemoryCounts = true;
#endif
#else
constexpr bool ResidentMemoryCounts = true;
#endif

// The byte at each offset of the test file: the offset's own bytes, so that any
// byte out of place shows.
uint8_t ByteAt(size_t offset) {
  return static_cast<uint8_t>((offset >> (8 * (offset % 4))) ^ (offset % 251));
}

TEST(TSongReaderTest, ReadsAFileManyWindowsLongInOrderAndInBoundedMemory) {
  TWorkingFolder folder;
  std::filesystem::path file = folder.Path() / "long.bin";
  constexpr size_t Size = 40 * MiB + 12345;  // not a whole number of pieces
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(MiB);
    for (size_t at = 0; at < Size; at += block.size()) {
      size_t count = std::min(block.size(), Size - at);
      for (size_t i = 0; i < count; ++i) block[i] = static_cast<char>(ByteAt(at + i));
      out.write(block.data(), static_cast<std::streamsize>(count));
    }
  }
  size_t before = ResidentBytes();
  std::unique_ptr<TSongReader> reader = TSongReader::Open(file.string(), Window);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Size(), Size);
  ASSERT_TRUE(reader->ReadStart(TAudioEngine::ReadAhead));
  ASSERT_TRUE(reader->StartThread());

  std::vector<uint8_t> bytes(100000);  // a size that no piece boundary divides
  size_t position = 0;
  size_t most = 0;
  size_t mostHeld = 0;
  for (ssize_t got; (got = reader->Read(bytes.data(), bytes.size())) > 0;) {
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      ASSERT_EQ(bytes[i], ByteAt(position + i)) << "at byte " << position + i;
    }
    position += static_cast<size_t>(got);
    most = std::max(most, ResidentBytes());
    mostHeld = std::max(mostHeld, TSongReader::HeldBytes());
  }
  EXPECT_EQ(position, Size);
  EXPECT_LE(mostHeld, HeldBound) << "the reader held " << mostHeld / MiB << " MiB";
  if (ResidentMemoryCounts) {
    EXPECT_LE(most - before, Bound)
        << "resident memory grew by " << (most - before) / MiB << " MiB";
  }
  // Before the bytes still held, the reader cannot go back; within them, it can.
  EXPECT_EQ(reader->Seek(0, SEEK_SET), -1);
  EXPECT_EQ(reader->Seek(-1000, SEEK_END), static_cast<int64_t>(Size - 1000));
  EXPECT_EQ(reader->Read(bytes.data(), bytes.size()), 1000);
  EXPECT_EQ(bytes[0], ByteAt(Size - 1000));
}

// A reader whose thread has read the file to its end leaves nothing waiting
// when it goes: its thread has left its reads, and is joined.
TEST(TSongReaderTest, AReaderReadToTheEndLeavesNoReaderWaitingAsItGoes) {
  TWorkingFolder folder;
  std::filesystem::path file = folder.Path() / "short.bin";
  constexpr size_t Size = 3 * TSongReader::PieceBytes + 7;
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> bytes(Size);
    for (size_t i = 0; i < Size; ++i) bytes[i] = static_cast<char>(ByteAt(i));
    out.write(bytes.data(), static_cast<std::streamsize>(Size));
  }
  ASSERT_EQ(TSongReader::Waiting(), 0u);
  std::unique_ptr<TSongReader> reader = TSongReader::Open(file.string(), Window);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->ReadStart(TAudioEngine::ReadAhead));
  ASSERT_TRUE(reader->StartThread());
  std::vector<char> bytes(100000);
  size_t position = 0;
  for (ssize_t got; (got = reader->Read(bytes.data(), bytes.size())) > 0;) {
    position += static_cast<size_t>(got);
  }
  ASSERT_EQ(position, Size);
  reader.reset();
  EXPECT_EQ(TSongReader::Waiting(), 0u) << "a reader thread that had ended was left waiting";
}

class TLongSongTest : public TPlayerTest {
 protected:
  void TearDown() override {
    TMusicPlayer::Reset();
    TAudioEngine::SetReadWindow(0);
    std::filesystem::remove(Rig().LongSong());
  }
};

TEST_F(TLongSongTest, ALongSongPlaysInBoundedMemory) {
  // 48 MB, 3000 s of noise at 128 kbit/s: over twenty windows long.
  constexpr size_t Copies = 300;
  RepeatSong(FixturePath("noise-long.mp3"), Copies, Rig().LongSong());
  ASSERT_GT(std::filesystem::file_size(Rig().LongSong()), 20 * Window);
  TAudioEngine::SetReadWindow(Window);

  size_t before = ResidentBytes();
  size_t start = Mix().Mark();
  TMusicPlayer::SetSong(Rig().Song(u"long"));
  TMusicPlayer::Play();
  // A second of the song has played; the reader has long filled its window.
  TFrames mixed = Mix().WaitFrom(start, FramesIn(1000));
  size_t playing = ResidentBytes();
  size_t held = TSongReader::HeldBytes();
  EXPECT_TRUE(StartsFromBeginning(mixed, Decode(FixturePath("noise-long.mp3"))));
  EXPECT_LE(held, HeldBound) << "the reader held " << held / MiB << " MiB";
  if (ResidentMemoryCounts) {
    EXPECT_LE(playing - before, Bound)
        << "resident memory grew by " << (playing - before) / MiB << " MiB";
  }
  // Its length is reckoned from its size, without reading it through.
  EXPECT_NEAR(TMusicPlayer::Status().SoundSeconds, Copies * Duration(FixturePath("noise-long.mp3")),
              Copies * 0.1);
}

// Taps in a row on a long spoken-word song at 16 kHz mono: each change is
// answered, and each dropped song lets go of its threads and its memory.
TEST_F(TLongSongTest, TwentyTapsOnALongLowRateSongLeaveOneSongPlaying) {
  std::filesystem::path folder = Rig().LongSong().parent_path();
  std::filesystem::path wav = folder / "voice.wav";
  std::filesystem::path part = folder / "voice.mp3";
  std::string command = "sox -V1 -n -r 16000 -c 1 -b 16 '" + wav.string() +
                        "' synth 10 sine 300-600 vol 0.5 && lame --quiet -t --resample 16 -b 24 '" +
                        wav.string() + "' '" + part.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "cannot make the song: sox and lame?";
  // 30 MB, nearly three hours: longer than the reader's window.
  RepeatSong(part, 1000, Rig().LongSong());
  ASSERT_GT(std::filesystem::file_size(Rig().LongSong()), TSongReader::DefaultWindow);

  auto tap = [this] {
    size_t start = Mix().Mark();
    EXPECT_TRUE(ReturnsInTime([] {
      TMusicPlayer::SetSong(TPlayerRig::Song(u"long"));
      TMusicPlayer::Play();
    })) << "a change of song was not answered";
    EXPECT_FALSE(IsSilent(Mix().WaitFrom(start, FramesIn(300))));
  };
  // The playing song's reader has read its window ahead.
  auto windowFull = [] {
    return WaitUntil([] { return TSongReader::HeldBytes() >= TSongReader::DefaultWindow; });
  };
  tap();
  ASSERT_TRUE(windowFull());
  size_t threads = ThreadCount();
  size_t resident = ResidentBytes();
  for (int i = 1; i < 20 && !HasFailure(); ++i) tap();
  ASSERT_TRUE(windowFull());
  EXPECT_TRUE(ThreadsSettleAt(threads)) << ThreadCount() << " threads, not " << threads;
  EXPECT_LE(TSongReader::HeldBytes(), TSongReader::DefaultWindow + 3 * TSongReader::PieceBytes);
  if (ResidentMemoryCounts) {
    EXPECT_LE(ResidentBytes(), resident + 2 * TSongReader::PieceBytes)
        << "resident memory grew by " << (ResidentBytes() - resident) / MiB << " MiB";
  }
}

}  // namespace
