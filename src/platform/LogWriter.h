// The log's own writer: the lines wait in a bounded buffer and a thread of the
// writer's puts them out in order, so that no command, page or player waits
// while standard output is held (a console whose text is being selected, a
// terminal stopped by Ctrl+S, a pipe or a journal that nobody reads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class TLogWriter {
 public:
  // Puts bytes out, blocking as long as the output holds them.
  using TOutput = std::function<void(std::string_view bytes)>;
  using TClock = std::chrono::steady_clock;

  // Holds at most bound bytes of lines that are not yet out, those under way
  // included. A line that finds no room is dropped and counted; once there is
  // room again, DroppedLine(count) goes out in its place, before any later
  // line. The newest lines are dropped, not the oldest: what went out stays
  // one unbroken run up to the notice, which stands exactly at the gap; a
  // shorter line that finds room after it follows it. An exception that
  // output raises escapes the writer's thread, and so ends the process (see
  // Fatal.h). Throws std::system_error when no thread can be
  // started.
  TLogWriter(size_t bound, TOutput output);
  // Writes out what it holds, waiting at most ExitWait: a process that ends
  // must not hang on a console that someone holds.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  static constexpr std::chrono::seconds ExitWait{5};

  // The line that stands for count dropped ones, with its line end.
  static std::string DroppedLine(size_t count);

  // Queues bytes, a line with its line end or a block of lines, to go out
  // whole, after everything queued before. Returns at once.
  void Write(std::string bytes);

  // Waits until the writer holds nothing, the notice of dropped lines
  // included, or until deadline; true when it holds nothing.
  bool WriteOut(TClock::time_point deadline);

  // Whether the caller is the writer's thread.
  bool IsOwnThread() const { return std::this_thread::get_id() == Thread.get_id(); }

  // The most bytes held at once since the last call; starts afresh from what
  // is held now.
  size_t TakeMostHeld();

 private:
  // Shared with the thread, which outlives the writer when the output stays
  // held past ExitWait.
  struct TState {
    TState(size_t bound, TOutput output) : Bound(bound), Output(std::move(output)) {}
    void Add(std::string bytes);
    // Queues the notice of the dropped lines if it fits with room bytes more;
    // true when no dropped line waits for its notice any longer.
    bool PlaceNotice(size_t room);
    void Push(std::string bytes);

    const size_t Bound;
    const TOutput Output;
    std::mutex Mutex;
    std::condition_variable Wake;        // lines queued, or stopping
    std::condition_variable WrittenOut;  // a batch went out
    std::deque<std::string> Queue;       // guarded by Mutex
    // Guarded by Mutex: the bytes queued and under way. Never 0 while a
    // dropped line waits for its notice: the notice is placed as soon as
    // nothing is held.
    size_t Held = 0;
    size_t MostHeld = 0;    // guarded by Mutex: since the last TakeMostHeld
    size_t Dropped = 0;     // guarded by Mutex: since the last notice
    bool Stopping = false;  // guarded by Mutex
  };

  // The thread: puts what is queued out in one write each time.
  static void Run(TState& state);

  std::shared_ptr<TState> State;
  std::thread Thread;
};
