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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "Wait.h"
#include "platform/PipeOutput.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t ChunkBytes = 2048;

// Each wait is for what comes within ReaderWait or a few chunks.
bool AwaitTrue(const std::function<bool()>& condition) {
  return WaitUntil(condition, SoundLimit);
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
      ASSERT_EQ(length % sizeof(uint32_t), 0u);
      for (size_t at = 0; at < length; at += sizeof(uint32_t)) {
        uint32_t word = Next++;
        std::memcpy(stream + at, &word, sizeof word);
      }
      Mixed += length;
      // The write of this very mix comes next, on this thread.
      if (++Mixes == CloseAtMix) ::close(CloseReader);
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
    TPipeOutput output(Path, ChunkBytes, Mix.Function());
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
// pipe's size of it: that lead is what the pipe adds to a command's delay.
TEST_F(TPipeOutputTest, WritesTheMixInOrderAtTheReadersPace) {
  MakePipe();
  int reader = OpenReader();
  TPipeOutput output(Path, ChunkBytes, Mix.Function());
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
  size_t mixed = Mix.Mixed.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Mix.Mixed.load(), mixed) << "mixed after Close returned";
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
    TPipeOutput output(Path, ChunkBytes, mix.Function());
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
  TPipeOutput output(Path, ChunkBytes, Mix.Function());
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
  TPipeOutput output(Path, ChunkBytes, Mix.Function());
  ASSERT_TRUE(output.Open());
  int queued = 0;
  ASSERT_TRUE(AwaitTrue([&] {
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= TPipeOutput::PipeBytes;
  })) << "the pipe holds "
      << queued << " bytes";
  EXPECT_FALSE(output.Lost());
  output.Close();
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
  TPipeOutput output(Path, ChunkBytes, Mix.Function());
  EXPECT_TRUE(output.Open());
  EXPECT_TRUE(AwaitTrue([&] { return met.load(); }));
  done = true;
}

}  // namespace
