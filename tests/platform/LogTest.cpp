#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "TestSupport.h"
#include "platform/Fatal.h"
#include "platform/Log.h"
#include "platform/StandardOutput.h"
#include "platform/linux/FileDescriptor.h"

namespace {

TEST(LogFilter, PassesALevelWhenAnyOfItsBitsIsEnabled) {
  struct TCase {
    int32_t Mask;
    int32_t Level;
    bool Printed;
  } const cases[] = {
      {14, 0, false}, {14, 1, false},  {14, 2, true}, {14, 3, true}, {14, 4, true},
      {14, 8, true},  {14, 16, false}, {15, 1, true}, {0, 8, false}, {1, 1, true},
  };
  for (const auto& c : cases) {
    TLogCapture capture(c.Mask);
    TModule::Log(u"line", c.Level);
    EXPECT_EQ(capture.Lines().size(), c.Printed ? 1u : 0u)
        << "mask " << c.Mask << " level " << c.Level;
  }
}

TEST(LogFilter, DoesNothingWithoutASink) {
  TLogCapture capture;
  TModule::LogFunc = nullptr;
  EXPECT_EQ(TModule::Log(u"nobody hears this", TModule::LogError), 0);
  EXPECT_TRUE(capture.Lines().empty());
}

// Runs body with standard output sent into a pipe, and gives what it wrote
// once the log has written out what body logged. A reader drains the pipe
// meanwhile, so that a body writing more than the pipe holds does not block.
template <typename TBody>
std::string CaptureStandardOutput(TBody body) {
  int pipeEnds[2];
  EXPECT_EQ(::pipe(pipeEnds), 0);
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  });
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipeEnds[1], STDOUT_FILENO);
  ::close(pipeEnds[1]);
  body();
  EXPECT_TRUE(TApp::WriteOut(std::chrono::steady_clock::now() + HangLimit));
  ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(pipeEnds[0]);
  return output;
}

TEST(ConsoleLog, WritesUtf8LinesEndedByCrLf) {
  std::string output = CaptureStandardOutput([] {
    TApp::Log(u"NewSong( 'Caf\u00E9' )");
    TApp::Log(u"");
  });
  EXPECT_EQ(output, "NewSong( 'Caf\xC3\xA9' )\r\n\r\n");
}

// Lines from several threads, each large, go out whole: one thread writes
// them all. Those the bound has no room for while the reader catches up are
// counted in the notices that stand in their place.
TEST(ConsoleLog, LinesFromConcurrentThreadsStayWhole) {
  constexpr int Threads = 4, Lines = 12;
  constexpr size_t Length = TApp::LogBound / 3 + 17;
  std::string output = CaptureStandardOutput([&] {
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
      writers.emplace_back([&, t] {
        const TText line(Length, static_cast<char16_t>(u'a' + t));
        for (int i = 0; i < Lines; ++i) TApp::Log(line);
      });
    }
    for (auto& writer : writers) writer.join();
  });
  const std::string_view notice = "<<ERROR>> Log.Write( ";
  size_t count = 0;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string_view got(output.data() + start, end - start);
    start = end + 2;
    if (got.starts_with(notice)) {
      count += std::stoul(std::string(got.substr(notice.size())));
      continue;
    }
    ++count;
    ASSERT_EQ(got.size(), Length) << "a line was interleaved";
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string_view::npos) << "a line was interleaved";
  }
  EXPECT_EQ(count, size_t{Threads * Lines});
}

// A terminal (here the far end of a pseudo-terminal) is a console; a pipe and
// a file are not.
TEST(StandardOutputConsole, IsATerminalAlone) {
  TFileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master.IsOpen());
  ASSERT_EQ(::grantpt(master.Get()), 0);
  ASSERT_EQ(::unlockpt(master.Get()), 0);
  TFileDescriptor terminal(::open(::ptsname(master.Get()), O_WRONLY | O_NOCTTY));
  TFileDescriptor file(::open("/dev/null", O_WRONLY));
  ASSERT_TRUE(terminal.IsOpen());
  ASSERT_TRUE(file.IsOpen());
  TFileDescriptor saved(::dup(STDOUT_FILENO));
  struct TCase {
    const char* Name;
    int Output;
    bool Console;
  } const cases[] = {{"terminal", terminal.Get(), true}, {"file", file.Get(), false}};
  for (const TCase& c : cases) {
    ::dup2(c.Output, STDOUT_FILENO);
    bool console = IsStandardOutputConsole();
    ::dup2(saved.Get(), STDOUT_FILENO);
    EXPECT_EQ(console, c.Console) << c.Name;
  }
  bool inPipe = true;
  CaptureStandardOutput([&] { inPipe = IsStandardOutputConsole(); });
  EXPECT_FALSE(inPipe);
}

TEST(ConsoleLogDeathTest, RefusedStandardOutputEndsTheProcess) {
  // A process of its own, whose log starts its writer afresh: a fork keeps no
  // thread but its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallFatalHandler();
        int readOnly = ::open("/dev/null", O_RDONLY);
        ::dup2(readOnly, STDOUT_FILENO);  // every write to it fails
        TApp::Log(u"lost");               // on the writer's thread, where nothing catches it
        TApp::WriteOut(std::chrono::steady_clock::now() + HangLimit);
      },
      ::testing::ExitedWithCode(255), "^Error writing to stream$");
}

// The lines still held as the process exits go out before it ends. Standard
// output is a pipe of one page into a slow reader (a shell that copies it line
// by line to standard error, which the death test reads), so that most lines
// still wait in the log as the exit begins. The exit then closes the pipe and
// waits for the reader, after the log's own wait: atexit runs the handlers
// registered first last.
pid_t SlowReader = -1;

void AwaitSlowReader() {
  ::close(STDOUT_FILENO);
  int status = 0;
  ::waitpid(SlowReader, &status, 0);
}

[[noreturn]] void LogThroughASlowReaderAndExit() {
  int ends[2];
  if (::pipe(ends) != 0) std::_Exit(2);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  const char* copy = "while IFS= read -r line; do printf '%s\\n' \"$line\" >&2; done";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(copy),
                  nullptr};
  if (posix_spawn(&SlowReader, "/bin/sh", &actions, nullptr, argv, environ) != 0) std::_Exit(2);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[0]);
  ::close(ends[1]);
  std::atexit(AwaitSlowReader);  // before the log's first line, and so its wait
  for (int i = 0; i < 1000; ++i) TApp::Log(u"NewSong( 'Song " + IntToStr(i) + u"' )");
  std::exit(0);
}

TEST(ConsoleLogDeathTest, TheExitWritesOutWhatTheLogHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogThroughASlowReaderAndExit(), ::testing::ExitedWithCode(0),
              "NewSong\\( 'Song 999' \\)\r");
}

// The end that an exception no code catches brings writes out the log first.
// A child logs into a pipe of one page that nobody reads until its end has
// begun (its fatal handler, wrapped, says so on a pipe of its own): most lines
// still wait in the log then. This process reads the pipe from there on and
// exits 0 when every line and then the exception's text came, else 1 with
// what came on standard error.
int EndingSignal = -1;
std::terminate_handler FatalHandler = nullptr;

[[noreturn]] void SayEndingThenEnd() {
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(EndingSignal, &byte, 1);
  FatalHandler();
  std::_Exit(3);  // the fatal handler does not return
}

constexpr int FatalLines = 2000;

[[noreturn]] void LogThenThrow(int output, int ending) {
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  EndingSignal = ending;
  InstallFatalHandler();
  FatalHandler = std::get_terminate();
  std::set_terminate(SayEndingThenEnd);
  for (int i = 0; i < FatalLines; ++i) TApp::Log(u"NewSong( 'Song " + IntToStr(i) + u"' )");
  std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
  std::_Exit(4);
}

[[noreturn]] void Fail(pid_t child, const std::string& what) {
  if (child > 0) ::kill(child, SIGKILL);
  std::fputs(what.c_str(), stderr);
  std::_Exit(1);
}

// Waits for descriptor to be readable, for HangLimit at most.
bool Readable(int descriptor) {
  pollfd look{descriptor, POLLIN, 0};
  return ::poll(&look, 1, static_cast<int>(HangLimit / std::chrono::milliseconds(1))) == 1;
}

[[noreturn]] void CheckThatAFatalEndWritesOutTheLog() {
  int output[2], ending[2];
  if (::pipe(output) != 0 || ::pipe(ending) != 0) Fail(-1, "no pipe");
  ::fcntl(output[1], F_SETPIPE_SZ, 4096);
  std::fflush(stdout);  // what this process printed stays out of the child's output
  pid_t child = ::fork();
  if (child == 0) LogThenThrow(output[1], ending[1]);
  ::close(output[1]);
  ::close(ending[1]);
  if (child < 0) Fail(child, "no child");
  if (!Readable(ending[0])) Fail(child, "the child did not end");
  std::string got;
  char buffer[4096];
  for (ssize_t n; Readable(output[0]) && (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) Fail(child, "no status of the child");
  std::string expected;
  for (int i = 0; i < FatalLines; ++i)
    expected += "NewSong( 'Song " + std::to_string(i) + "' )\r\n";
  expected += "escaped from a thread";
  if (got != expected) Fail(-1, "came " + std::to_string(got.size()) + " bytes:\n" + got);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 255) Fail(-1, "not ended with status 255");
  std::_Exit(0);
}

TEST(FatalDeathTest, TheLogIsWrittenOutBeforeTheEnd) {
  // A fresh process, which forks a child with no thread but its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckThatAFatalEndWritesOutTheLog(), ::testing::ExitedWithCode(0), "");
}

TEST(FatalDeathTest, AnExceptionEscapingAnyThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        InstallFatalHandler();
        std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
      },
      ::testing::ExitedWithCode(255), "^escaped from a thread$");
}

}  // namespace
