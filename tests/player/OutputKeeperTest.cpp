// The output keeper over an output of the test's own, which the test takes
// away, keeps away across retries, and lets come back; and which says whether
// anything sounds, so that the keeper lets it fall quiet, rest and run again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "LogCapture.h"
#include "Wait.h"
#include "player/OutputKeeper.h"

namespace {

const std::string LossLine = "<<ERROR>> Audio.Output() Failed!";

class TTestOutput : public TOutputKeeper::TOutput {
 public:
  bool Open() override {
    return Note([this] {
      ++Opens;
      return Openable;
    });
  }
  void Close() override {
    Note([this] {
      Gone = false;
      return true;
    });
  }
  bool Lost() override {
    return Note([this] { return Gone; });
  }
  void Closing() override {}
  void Opened() override {}
  bool Sounding() override {
    return Note([this] { return Sounds; });
  }
  void Quieten() override {
    Note([this] { return ++Quietens > 0; });
  }
  void Rest() override {
    Note([this] { return ++Rests > 0; });
  }
  bool Rouse() override {
    return Note([this] { return ++Rouses > 0; });
  }

  // Changes what the output does, or waits until done holds of it.
  void Set(const std::function<void()>& change) {
    std::lock_guard lock(Mutex);
    change();
  }
  bool Await(const std::function<bool()>& done) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, SoundLimit, done);
  }

  // Guarded by Mutex.
  bool Openable = true;
  bool Gone = false;
  bool Sounds = true;
  int Opens = 0;
  int Quietens = 0;
  int Rests = 0;
  int Rouses = 0;

 private:
  bool Note(const std::function<bool()>& call) {
    std::lock_guard lock(Mutex);
    bool result = call();
    Changed.notify_all();
    return result;
  }

  std::mutex Mutex;
  std::condition_variable Changed;
};

// The output goes away and stays away while the keeper tries it again and
// again: one loss, one line, however many retries fail; the next loss has its own.
TEST(TOutputKeeperTest, ALossIsLoggedOnceHoweverManyRetriesFail) {
  constexpr int Retries = 5;
  TLogCapture log;
  TTestOutput output;
  TOutputKeeper keeper(output, true);
  output.Set([&] {
    output.Gone = true;
    output.Openable = false;
  });
  keeper.Nudge();
  for (int tried = 1; tried <= Retries; ++tried) {
    // A nudge brings the next retry within NudgeInterval.
    ASSERT_TRUE(output.Await([&] { return output.Opens >= tried; })) << "retry " << tried;
    keeper.Nudge();
  }
  EXPECT_EQ(log.CountStartingWith(LossLine), 1u);

  output.Set([&] { output.Openable = true; });
  int opens = 0;
  output.Set([&] { opens = output.Opens; });
  keeper.Nudge();
  ASSERT_TRUE(output.Await([&] { return output.Opens > opens; }));
  output.Set([&] { output.Gone = true; });
  keeper.Nudge();
  ASSERT_TRUE(WaitUntil([&] { return log.CountStartingWith(LossLine) == 2; }, SoundLimit));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{LossLine, LossLine}));
}

// While nothing sounds the output falls quiet, and rests RestDelay later;
// something that sounds runs it again at the next nudge.
TEST(TOutputKeeperTest, AQuietOutputRestsAndRunsAgainWhenSomethingSounds) {
  TTestOutput output;
  output.Set([&] { output.Sounds = false; });
  // An output opens quiet: it rests without a Quieten of its own.
  TOutputKeeper keeper(output, true);
  ASSERT_TRUE(output.Await([&] { return output.Rests == 1; }));
  output.Set([&] {
    EXPECT_EQ(output.Quietens, 0);
    EXPECT_EQ(output.Rouses, 0);
    output.Sounds = true;
  });
  keeper.Nudge();
  ASSERT_TRUE(output.Await([&] { return output.Rouses == 1; }));
  output.Set([&] { output.Sounds = false; });
  keeper.Nudge();
  ASSERT_TRUE(output.Await([&] { return output.Quietens == 1; }));
  ASSERT_TRUE(output.Await([&] { return output.Rests == 2; }));
  output.Set([&] { EXPECT_EQ(output.Rouses, 1); });
}

}  // namespace
