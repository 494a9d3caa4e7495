/*
 * Callers append lines to a bounded queue under the mutex, and one thread takes the whole queue,
 * joins it and writes it with the mutex released. Held shrinks only after that write, so bytes
 * under way still count against Bound, and WriteOut waits for them too. Lines that find no room
 * are counted and replaced by one notice.
 */
#include "platform/LogWriter.h"

#include <algorithm>
#include <utility>

TLogWriter::TLogWriter(size_t bound, TOutput output)
    : State(std::make_shared<TState>(bound, std::move(output))),
      Thread([state = State] { Run(*state); }) {}

TLogWriter::~TLogWriter() {
  bool out = WriteOut(TClock::now() + ExitWait);
  {
    std::lock_guard lock(State->Mutex);
    State->Stopping = true;
    State->Wake.notify_one();
  }
  // Still held: the thread keeps the state and ends once the output takes the
  // rest, or with the process.
  if (out) {
    Thread.join();
  } else {
    Thread.detach();
  }
}

std::string TLogWriter::DroppedLine(size_t count) {
  return "<<ERROR>> Log.Write( " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped ) Failed!\r\n";
}

void TLogWriter::Write(std::string bytes) {
  State->Add(std::move(bytes));
}

bool TLogWriter::WriteOut(TClock::time_point deadline) {
  std::unique_lock lock(State->Mutex);
  return State->WrittenOut.wait_until(lock, deadline, [&] { return State->Held == 0; });
}

size_t TLogWriter::TakeMostHeld() {
  std::lock_guard lock(State->Mutex);
  return std::exchange(State->MostHeld, State->Held);
}

void TLogWriter::TState::Add(std::string bytes) {
  std::lock_guard lock(Mutex);
  // A waiting notice must fit together with this line, or neither is queued. With Bound 100, Held
  // 60 and no notice due, a 45-byte line would make 105 and is dropped.
  if (!PlaceNotice(bytes.size()) || Held + bytes.size() > Bound) {
    ++Dropped;
    // Nothing under way would make room and place the notice later.
    if (Held == 0) PlaceNotice(0);
    return;
  }
  Push(std::move(bytes));
}

bool TLogWriter::TState::PlaceNotice(size_t room) {
  if (Dropped == 0) return true;
  std::string notice = DroppedLine(Dropped);
  if (Held + notice.size() + room > Bound) return false;
  Dropped = 0;
  Push(std::move(notice));
  return true;
}

void TLogWriter::TState::Push(std::string bytes) {
  Held += bytes.size();
  MostHeld = std::max(MostHeld, Held);
  Queue.push_back(std::move(bytes));
  Wake.notify_one();
}

void TLogWriter::Run(TState& state) {
  std::unique_lock lock(state.Mutex);
  for (;;) {
    state.Wake.wait(lock, [&] { return !state.Queue.empty() || state.Stopping; });
    // Stopping alone does not end the thread: lines still queued go out first.
    if (state.Queue.empty()) return;
    std::deque<std::string> batch;
    batch.swap(state.Queue);
    lock.unlock();
    std::string run = std::move(batch.front());
    for (size_t i = 1; i < batch.size(); ++i) run += batch[i];
    state.Output(run);
    lock.lock();
    state.Held -= run.size();
    // This shares the lock with the subtraction, so WriteOut cannot see Held at 0 while a notice
    // that fits is still due.
    state.PlaceNotice(0);
    state.WrittenOut.notify_all();
  }
}
