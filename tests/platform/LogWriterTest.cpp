#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "platform/LogWriter.h"

namespace {

// An output that stays held until the test lets it go, as a console whose
// text is being selected does. A write that finds it held longer than
// HangLimit goes through and is noted: the writer's caller would have waited.
class TGatedOutput {
 public:
  TLogWriter::TOutput Output() {
    return [this](std::string_view bytes) { Put(bytes); };
  }
  void Put(std::string_view bytes) {
    std::unique_lock lock(Mutex);
    if (!Opened.wait_for(lock, HangLimit, [&] { return IsOpen; })) HeldTooLong = true;
    Written += bytes;
  }
  void Open() {
    std::lock_guard lock(Mutex);
    IsOpen = true;
    Opened.notify_all();
  }
  std::string Bytes() {
    std::lock_guard lock(Mutex);
    return Written;
  }
  bool WasHeldTooLong() {
    std::lock_guard lock(Mutex);
    return HeldTooLong;
  }

 private:
  std::mutex Mutex;
  std::condition_variable Opened;
  bool IsOpen = false;       // guarded by Mutex
  bool HeldTooLong = false;  // guarded by Mutex
  std::string Written;       // guarded by Mutex
};

std::string Line(int thread, int number) {
  return "NewSong( 'Song " + std::to_string(thread) + "." + std::to_string(number) + "' )\r\n";
}

bool WriteOut(TLogWriter& writer) {
  return writer.WriteOut(TLogWriter::TClock::now() + HangLimit);
}

// The lines of several threads that log while the output is held: none waits,
// and once it moves every line is out whole, each thread's in its own order.
TEST(LogWriter, LinesFromThreadsWaitForAHeldOutputAndComeOutWholeInOrder) {
  constexpr int Threads = 4, Lines = 250;
  TGatedOutput output;
  TLogWriter writer(64 * 1024, output.Output());
  std::vector<std::thread> loggers;
  for (int t = 0; t < Threads; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < Lines; ++i) writer.Write(Line(t, i));
    });
  }
  for (auto& logger : loggers) logger.join();
  EXPECT_FALSE(output.WasHeldTooLong()) << "a line waited for the output";

  output.Open();
  ASSERT_TRUE(WriteOut(writer));
  std::string bytes = output.Bytes();
  std::vector<int> next(Threads, 0);
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string line = bytes.substr(start, end + 2 - start);
    int thread = line[15] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, Threads);
    ASSERT_EQ(line, Line(thread, next[thread])) << "out of order or broken";
    ++next[thread];
    start = end + 2;
  }
  EXPECT_EQ(next, std::vector<int>(Threads, Lines));
}

// Past the bound the newest lines give way: one notice stands in their place,
// before the lines that come once the output moves again, and goes out even
// when none comes.
TEST(LogWriter, LinesPastTheBoundAreDroppedAndCountedInTheirPlace) {
  const std::string line(98, 'x');
  const std::string lineWithEnd = line + "\r\n";
  constexpr size_t Bound = 1000;  // ten lines, under way or queued
  TGatedOutput output;
  TLogWriter writer(Bound, output.Output());
  for (int i = 0; i < 30; ++i) writer.Write(lineWithEnd);
  EXPECT_EQ(writer.TakeMostHeld(), Bound);

  output.Open();
  ASSERT_TRUE(WriteOut(writer));
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += lineWithEnd;
  expected += TLogWriter::DroppedLine(20);
  EXPECT_EQ(output.Bytes(), expected);
  EXPECT_EQ(TLogWriter::DroppedLine(20), "<<ERROR>> Log.Write( 20 lines dropped ) Failed!\r\n");

  EXPECT_EQ(writer.TakeMostHeld(), Bound) << "the most since the last look";
  EXPECT_EQ(writer.TakeMostHeld(), 0u) << "what is held now, after the write-out";
  writer.Write("after\r\n");
  ASSERT_TRUE(WriteOut(writer));
  EXPECT_EQ(output.Bytes(), expected + "after\r\n");
}

// A line longer than the whole bound never fits: it is counted at once, as
// nothing under way would place the notice later.
TEST(LogWriter, ALineLargerThanTheBoundIsCountedAtOnce) {
  TGatedOutput output;
  output.Open();
  TLogWriter writer(100, output.Output());
  writer.Write(std::string(200, 'x'));
  ASSERT_TRUE(WriteOut(writer));
  EXPECT_EQ(output.Bytes(), TLogWriter::DroppedLine(1));
}

}  // namespace
