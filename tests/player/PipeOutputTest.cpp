// The output into a named pipe, against readers of the kinds it meets: none,
// one that reads steadily, one that stops reading, one that goes away, and one
// that holds the pipe only while something writes into it, as Snapcast's
// server does. The mix is a running count, so a gap or a repeat shows.
//
// SIGPIPE keeps its default action here: a write that raised it would end the
// test program.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "PlayerRig.h"
#include "Wait.h"
#include "platform/PipeOutput.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t ChunkBytes = 2048;
constexpr size_t FrameBytes = sizeof(uint32_t);

// Each wait is for what comes within ReaderWait or a few chunks.
bool AwaitTrue(const std::function<bool()>& condition) {
  return WaitUntil(condition, SoundLimit);
}

// The threads of this process: the output's writer among them while it runs.
// A thread started and ended first brings the thread sanitizer's own, which it
// starts with a process's second thread, so that it counts before and after.
size_t ThreadCount() {
  std::thread([] {}).join();
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The mix: 32-bit words counting up from 0, and how far it has gone.
class TCountingMix {
 public:
  TPipeOutput::TMix Function() {
    return [this](uint8_t* stream, size_t length) {
      EXPECT_EQ(length % sizeof(uint32_t), 0u);
      for (size_t at = 0; at < length; at += sizeof(uint32_t)) {
        uint32_t word = Next++;
        std::memcpy(stream + at, &word, sizeof word);
      }
      Mixed += length;
      // The write of this very mix comes next, on this thread.
      if (++Mixes == CloseAtMix) ::close(CloseReader);
      return true;
    };
  }

  // Bytes handed out so far.
  std::atomic<size_t> Mixed{0};
  // The mix, counted from 1, that closes CloseReader; 0: none. Set before
  // the output opens.
  size_t CloseAtMix = 0;
  int CloseReader = -1;

 private:
  // Only the output's thread touches them.
  uint32_t Next = 0;
  size_t Mixes = 0;
};

class TPipeOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/pipe-output-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    Folder = folder;
    Path = Folder / "pipe";
  }
  void TearDown() override { fs::remove_all(Folder); }

  void MakePipe() { ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0) << std::strerror(errno); }

  // A reader that holds the pipe from now on.
  int OpenReader() {
    int reader = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0) << std::strerror(errno);
    return reader;
  }

  // Reads exactly count bytes, waiting for them.
  static std::vector<uint8_t> ReadBytes(int reader, size_t count) {
    std::vector<uint8_t> bytes(count);
    size_t have = 0;
    auto read = [&] {
      ssize_t got = ::read(reader, bytes.data() + have, count - have);
      if (got > 0) have += static_cast<size_t>(got);
      return have == count;
    };
    WaitUntil(read, SoundLimit, [reader] {
      pollfd wait{reader, POLLIN, 0};
      ::poll(&wait, 1, 100);
    });
    EXPECT_EQ(have, count) << "the writer stopped";
    bytes.resize(have);
    return bytes;
  }

  fs::path Folder;
  fs::path Path;
  TCountingMix Mix;
};

// What an open finds at the path where it must fail, and leave the path as it was.
struct TAbsentCase {
  const char* Name;
  std::function<void(const fs::path&)> Make;
};

TEST_F(TPipeOutputTest, FailsWithoutTouchingWhatIsNoReadPipe) {
  const TAbsentCase cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a regular file", [](const fs::path& path) { std::ofstream(path) << ""; }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"a link to nothing", [](const fs::path& path) { fs::create_symlink("gone", path); }},
      {"a pipe that nobody reads", [](const fs::path& path) { mkfifo(path.c_str(), 0600); }},
  };
  for (const auto& kind : cases) {
    SCOPED_TRACE(kind.Name);
    fs::remove_all(Path);
    kind.Make(Path);
    auto before = fs::symlink_status(Path);
    size_t descriptors = OpenDescriptors();
    TPipeOutput output(Path, ChunkBytes, FrameBytes, Mix.Function());
    EXPECT_FALSE(output.Open());
    EXPECT_FALSE(output.Lost());
    EXPECT_EQ(fs::symlink_status(Path).type(), before.type());
    if (before.type() == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(Path), 0u);
    }
    EXPECT_FALSE(fs::exists(Folder / "gone"));
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the failed open left a descriptor open";
    EXPECT_EQ(Mix.Mixed.load(), 0u);
  }
}

// The reader takes the whole mix in order, and the writer stays within the
// pipe's size of it: the lead that a change takes back out (see Change).
TEST_F(TPipeOutputTest, WritesTheMixInOrderAtTheReadersPace) {
  MakePipe();
  int reader = OpenReader();
  TPipeOutput output(Path, ChunkBytes, FrameBytes, Mix.Function());
  size_t threads = ThreadCount();
  ASSERT_TRUE(output.Open());
  size_t taken = 0;
  uint32_t expected = 0;
  size_t mostAhead = 0;
  for (int read = 0; read < 200; ++read) {
    std::vector<uint8_t> bytes = ReadBytes(reader, 1000 * sizeof(uint32_t));
    for (size_t at = 0; at + sizeof(uint32_t) <= bytes.size(); at += sizeof(uint32_t)) {
      uint32_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      ASSERT_EQ(word, expected++) << "at byte " << taken + at;
    }
    taken += bytes.size();
    // Let the writer fill the pipe before looking how far ahead it is.
    if (read % 20 == 0) std::this_thread::sleep_for(20ms);
    mostAhead = std::max(mostAhead, Mix.Mixed.load() - taken);
  }
  // Mixed = taken + what the pipe holds + the chunk the writer holds.
  EXPECT_LE(mostAhead, static_cast<size_t>(TPipeOutput::PipeBytes) + ChunkBytes);
  EXPECT_FALSE(output.Lost());
  output.Close();
  // Close has woken the writer, which waits for room, and waited for it to
  // end: nothing mixes any more.
  EXPECT_EQ(ThreadCount(), threads) << "the writer outlived Close";
  ::close(reader);
}

// The reader goes, while the writer waits for room in a full pipe or just
// before a write: the output is lost, the process lives on (no SIGPIPE), and
// once a reader is back the output opens again and its mix flows.
TEST_F(TPipeOutputTest, IsLostWhenItsReaderGoesAndOpensOnceOneIsBack) {
  MakePipe();
  const std::pair<const char*, std::function<void(int)>> goings[] = {
      {"while the writer waits for room",
       [](int reader) {
         int queued = 0;
         ASSERT_TRUE(AwaitTrue([&] {
           return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= TPipeOutput::PipeBytes;
         }));
         ::close(reader);
       }},
      // The third mix closes the reader, with room in the pipe for its write.
      {"just before a write", [](int) {}},
  };
  for (const auto& [when, go] : goings) {
    SCOPED_TRACE(when);
    TCountingMix mix;
    int reader = OpenReader();
    if (std::string_view(when) == "just before a write") {
      mix.CloseAtMix = 3;
      mix.CloseReader = reader;
    }
    TPipeOutput output(Path, ChunkBytes, FrameBytes, mix.Function());
    ASSERT_TRUE(output.Open());
    go(reader);
    EXPECT_TRUE(AwaitTrue([&] { return output.Lost(); }));
    output.Close();
    EXPECT_FALSE(output.Lost());
    EXPECT_FALSE(output.Open()) << "opened with no reader";

    reader = OpenReader();
    ASSERT_TRUE(output.Open());
    size_t before = mix.Mixed.load();
    ReadBytes(reader, static_cast<size_t>(TPipeOutput::PipeBytes) + 4 * ChunkBytes);
    EXPECT_GT(mix.Mixed.load(), before);
    EXPECT_FALSE(output.Lost());
    output.Close();
    ::close(reader);
  }
}

// Snapcast's server takes 20 ms (3528 bytes) at a time. After each read the
// writer fills the pipe again: every page of it but the one being read is
// full, so a late writer still leaves the reader several reads to take.
TEST_F(TPipeOutputTest, FillsThePipeAgainAfterEachRead) {
  constexpr size_t ReadBytesOfSnapcast = 3528;
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  MakePipe();
  int reader = OpenReader();
  TPipeOutput output(Path, ChunkBytes, FrameBytes, Mix.Function());
  ASSERT_TRUE(output.Open());
  for (int read = 0; read < 100; ++read) {
    int queued = 0;
    ASSERT_TRUE(AwaitTrue([&] {
      return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > TPipeOutput::PipeBytes - page;
    })) << "after read "
        << read << " the pipe holds " << queued << " bytes";
    ReadBytes(reader, ReadBytesOfSnapcast);
  }
  ::close(reader);
}

// A reader that stops reading holds the mix where it is: nothing is lost, the
// writer mixes no more than the pipe holds and the chunk it waits to write,
// and Close still returns at once, though the writer waits for room.
TEST_F(TPipeOutputTest, AReaderThatStopsHoldsTheMixAndCloseStillReturns) {
  MakePipe();
  int reader = OpenReader();
  TPipeOutput output(Path, ChunkBytes, FrameBytes, Mix.Function());
  size_t threads = ThreadCount();
  ASSERT_TRUE(output.Open());
  int queued = 0;
  ASSERT_TRUE(AwaitTrue([&] {
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= TPipeOutput::PipeBytes;
  })) << "the pipe holds "
      << queued << " bytes";
  EXPECT_FALSE(output.Lost());
  output.Close();
  EXPECT_EQ(ThreadCount(), threads) << "the writer outlived Close";
  ASSERT_EQ(::ioctl(reader, FIONREAD, &queued), 0);
  // The chunk in hand, if the writer got to mix it before Close.
  EXPECT_GE(Mix.Mixed.load(), static_cast<size_t>(queued));
  EXPECT_LE(Mix.Mixed.load(), static_cast<size_t>(queued) + ChunkBytes);
  ::close(reader);
}

// Snapcast's server holds its pipe only while something writes into it:
// without a writer, it opens the pipe, finds no writer, closes it, and tries
// again 100 ms later. An open that did not wait for it would never meet it.
TEST_F(TPipeOutputTest, MeetsAReaderThatHoldsThePipeOnlyWhileSomethingWrites) {
  MakePipe();
  std::atomic<bool> met{false};
  std::atomic<bool> done{false};
  std::jthread server([&] {
    while (!done) {
      int reader = OpenReader();
      char byte;
      // 0: no writer; -1 (EAGAIN): a writer is there, so the reader stays.
      if (::read(reader, &byte, 1) != 0) {
        met = true;
        while (!done) std::this_thread::sleep_for(1ms);
      }
      ::close(reader);
      std::this_thread::sleep_for(100ms);
    }
  });
  TPipeOutput output(Path, ChunkBytes, FrameBytes, Mix.Function());
  EXPECT_TRUE(output.Open());
  EXPECT_TRUE(AwaitTrue([&] { return met.load(); }));
  done = true;
}

// A song of the tests: 32-bit words, the song's tag in the top byte and a
// count from 0 below it, so that a word tells which song and where in it.
// Change alone switches songs or silences it, never at the same time as a mix.
class TTaggedMix {
 public:
  static constexpr uint32_t CountMask = 0x00ffffff;

  TPipeOutput::TMix Function() {
    return [this](uint8_t* stream, size_t length) {
      ++Calls;
      if (!Sounds) return false;
      for (size_t at = 0; at < length; at += sizeof(uint32_t)) {
        uint32_t word = Tag << 24 | Next++;
        std::memcpy(stream + at, &word, sizeof word);
      }
      return true;
    };
  }

  // What the mix plays; changed only through TPipeOutput::Change.
  uint32_t Tag = 1;
  uint32_t Next = 0;
  bool Sounds = true;
  std::atomic<size_t> Calls{0};
};

// Reads as Snapcast's server does, 20 ms of sound (3528 bytes) every 20 ms,
// and notes for each read whether it began after the latest change returned.
class TSlowReader {
 public:
  struct TRead {
    int Changes;  // the changes that had returned when the read began
    std::vector<uint32_t> Words;
  };

  explicit TSlowReader(int reader)
      : Reader(reader), Thread([this](std::stop_token stop) { Run(stop); }) {}
  ~TSlowReader() {
    if (Thread.joinable()) Stop();
    ::close(Reader);
  }

  // A change has returned.
  void Changed() { ++Changes; }
  // True once count reads began after the latest change.
  bool AwaitReadsSinceChange(size_t count) {
    return AwaitTrue([&] {
      std::lock_guard lock(Mutex);
      return std::count_if(Reads.begin(), Reads.end(), [&](const TRead& read) {
               return read.Changes == Changes.load();
             }) >= static_cast<ptrdiff_t>(count);
    });
  }
  // The reads so far, once the reader has stopped.
  std::vector<TRead> Stop() {
    Thread.request_stop();
    Thread.join();
    return Reads;
  }

 private:
  void Run(std::stop_token stop) {
    constexpr size_t ReadBytes = 3528;
    while (!stop.stop_requested()) {
      TRead read{Changes.load(), std::vector<uint32_t>(ReadBytes / sizeof(uint32_t))};
      ssize_t got = ::read(Reader, read.Words.data(), ReadBytes);
      read.Words.resize(got > 0 ? static_cast<size_t>(got) / sizeof(uint32_t) : 0);
      {
        std::lock_guard lock(Mutex);
        Reads.push_back(std::move(read));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  int Reader;
  std::atomic<int> Changes{0};
  std::mutex Mutex;
  std::vector<TRead> Reads;  // guarded by Mutex
  std::jthread Thread;
};

// The words of song tag, in the order read.
std::vector<uint32_t> WordsOf(const std::vector<TSlowReader::TRead>& reads, uint32_t tag,
                              int fromChange = 0) {
  std::vector<uint32_t> words;
  for (const auto& read : reads) {
    if (read.Changes < fromChange) continue;
    for (uint32_t word : read.Words) {
      if (word >> 24 == tag) words.push_back(word & TTaggedMix::CountMask);
    }
  }
  return words;
}

// Counts from 0 up without a gap or a repeat.
testing::AssertionResult CountsUp(const std::vector<uint32_t>& counts) {
  for (size_t at = 0; at < counts.size(); ++at) {
    if (counts[at] != at) {
      return testing::AssertionFailure() << "word " << at << " counts " << counts[at];
    }
  }
  return testing::AssertionSuccess();
}

// A pipe that a slow reader reads, steady: full, and read for a while.
class TSlowPipeTest : public TPipeOutputTest {
 protected:
  void SetUp() override {
    TPipeOutputTest::SetUp();
    MakePipe();
    Output.emplace(Path, ChunkBytes, FrameBytes, Song.Function());
    Reader.emplace(OpenReader());
    ASSERT_TRUE(Output->Open());
    ASSERT_TRUE(Reader->AwaitReadsSinceChange(10));
  }

  TTaggedMix Song;
  std::optional<TPipeOutput> Output;
  std::optional<TSlowReader> Reader;
};

// A new song is heard first: none of the old song's lead in the pipe (16 KiB,
// over 90 ms) comes after the change, the new song comes from its first word
// at the first read, and both play without a gap.
TEST_F(TSlowPipeTest, ANewSongIsHeardBeforeWhatThePipeHeldOfTheOld) {
  TTaggedMix& mix = Song;
  TSlowReader& reader = *Reader;
  TPipeOutput& output = *Output;
  output.Change(TPipeOutput::TUnheard::Drop, [&] {
    mix.Tag = 2;
    mix.Next = 0;
    return true;
  });
  reader.Changed();
  ASSERT_TRUE(reader.AwaitReadsSinceChange(20));
  std::vector<TSlowReader::TRead> reads = reader.Stop();

  EXPECT_TRUE(WordsOf(reads, 1, 1).empty()) << "the old song came after the change";
  auto firstAfter =
      std::find_if(reads.begin(), reads.end(), [](const auto& read) { return read.Changes == 1; });
  ASSERT_NE(firstAfter, reads.end());
  // The writer refills the drained pipe at once: a read that finds it still
  // empty has only the next read's wait to make up.
  auto firstNew =
      std::find_if(firstAfter, reads.end(), [](const auto& read) { return !read.Words.empty(); });
  EXPECT_LE(firstNew - firstAfter, 1) << "the new song came late";
  EXPECT_TRUE(CountsUp(WordsOf(reads, 1)));
  EXPECT_TRUE(CountsUp(WordsOf(reads, 2)));
  output.Close();
}

// A pause is heard first too, and loses nothing: what the pipe held of the
// song is taken out and comes first once it sounds again. While nothing
// sounds the writer mixes and writes nothing.
TEST_F(TSlowPipeTest, APauseIsHeardFirstAndTheSongGoesOnWhereTheReaderLeftIt) {
  TTaggedMix& mix = Song;
  TSlowReader& reader = *Reader;
  TPipeOutput& output = *Output;
  output.Change(TPipeOutput::TUnheard::Hold, [&] {
    mix.Sounds = false;
    return true;
  });
  reader.Changed();
  ASSERT_TRUE(reader.AwaitReadsSinceChange(1));
  size_t pausedCalls = mix.Calls.load();
  ASSERT_TRUE(reader.AwaitReadsSinceChange(10));
  // The one mix that found nothing sounding may come as late as this.
  EXPECT_LE(mix.Calls.load() - pausedCalls, 1u) << "mixed while nothing sounds";
  output.Change(TPipeOutput::TUnheard::Keep, [&] {
    mix.Sounds = true;
    return true;
  });
  reader.Changed();
  ASSERT_TRUE(reader.AwaitReadsSinceChange(10));
  std::vector<TSlowReader::TRead> reads = reader.Stop();

  for (const auto& read : reads) {
    if (read.Changes == 1) {
      EXPECT_TRUE(read.Words.empty()) << "heard while paused";
    }
  }
  EXPECT_TRUE(CountsUp(WordsOf(reads, 1)));
  EXPECT_FALSE(WordsOf(reads, 1, 2).empty());
  output.Close();
}

}  // namespace

namespace {

// The player itself playing into a pipe that a slow reader reads: a change of
// song is heard first, though the pipe held the old song's lead. The engine
// takes the pipe at its first open, so this test needs the process's player
// (CTest runs each test in a process of its own).
TEST(TPlayerPipeTest, ANewSongIsHeardFirstAndFromItsBeginning) {
  char folder[] = "/tmp/player-pipe-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path pipe = fs::path(folder) / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  struct TRemove {
    fs::path Folder;
    ~TRemove() { fs::remove_all(Folder); }
  } remove{folder};
  TSlowReader reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  setenv(TPipeOutput::PathVariable, pipe.c_str(), 1);
  TPlayerRig& rig = TPlayerRig::Get();

  TMusicPlayer::SetSong(rig.Song(u"noise-a"));
  TMusicPlayer::Play();
  // Well into the old song, with the pipe full of it.
  ASSERT_TRUE(reader.AwaitReadsSinceChange(10));
  TMusicPlayer::SetSong(rig.Song(u"noise-b"));
  reader.Changed();
  TMusicPlayer::Play();
  reader.Changed();
  ASSERT_TRUE(reader.AwaitReadsSinceChange(40));
  std::vector<TSlowReader::TRead> reads = reader.Stop();

  TFrames heard;
  size_t firstAfterPlay = reads.size();
  size_t firstSounding = reads.size();
  for (size_t at = 0; at < reads.size(); ++at) {
    if (reads[at].Changes < 1) continue;
    if (reads[at].Changes == 2 && firstAfterPlay == reads.size()) firstAfterPlay = at;
    if (firstSounding == reads.size() && !Sounding(reads[at].Words).empty()) firstSounding = at;
    heard.insert(heard.end(), reads[at].Words.begin(), reads[at].Words.end());
  }
  // Nothing of the old song once the change returned, the new one whole.
  EXPECT_TRUE(StartsFromBeginning(heard, rig.NoiseB()));
  EXPECT_LE(firstSounding, firstAfterPlay + 1) << "the new song came late";
}

}  // namespace
