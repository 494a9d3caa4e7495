#include "platform/LogWriter.h"

#include <algorithm>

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
  size_t size = bytes.size();
  State->Add({std::move(bytes), nullptr, size});
}

void TLogWriter::Write(std::function<void()> block, size_t bytes) {
  State->Add({{}, std::move(block), bytes});
}

bool TLogWriter::WriteOut(TClock::time_point deadline) {
  std::unique_lock lock(State->Mutex);
  return State->WrittenOut.wait_until(lock, deadline, [&] { return State->Held == 0; });
}

size_t TLogWriter::MostHeld() const {
  std::lock_guard lock(State->Mutex);
  return State->MostHeld;
}

void TLogWriter::TState::Add(TPiece piece) {
  std::lock_guard lock(Mutex);
  if (!PlaceNotice(piece.Size) || Held + piece.Size > Bound) {
    ++Dropped;
    // Nothing under way would make room and place the notice later.
    if (Held == 0) PlaceNotice(0);
    return;
  }
  Push(std::move(piece));
}

bool TLogWriter::TState::PlaceNotice(size_t room) {
  if (Dropped == 0) return true;
  std::string notice = DroppedLine(Dropped);
  if (Held + notice.size() + room > Bound) return false;
  Dropped = 0;
  size_t size = notice.size();
  Push({std::move(notice), nullptr, size});
  return true;
}

void TLogWriter::TState::Push(TPiece piece) {
  Held += piece.Size;
  MostHeld = std::max(MostHeld, Held);
  Queue.push_back(std::move(piece));
  Wake.notify_one();
}

void TLogWriter::Run(TState& state) {
  std::unique_lock lock(state.Mutex);
  for (;;) {
    state.Wake.wait(lock, [&] { return !state.Queue.empty() || state.Stopping; });
    if (state.Queue.empty()) return;
    std::deque<TPiece> batch;
    batch.swap(state.Queue);
    lock.unlock();
    PutOut(state, batch);
    size_t bytes = 0;
    for (const TPiece& piece : batch) bytes += piece.Size;
    lock.lock();
    state.Held -= bytes;
    state.PlaceNotice(0);
    state.WrittenOut.notify_all();
  }
}

void TLogWriter::PutOut(TState& state, std::deque<TPiece>& batch) {
  std::string run;
  auto putRun = [&] {
    if (run.empty()) return;
    state.Output(run);
    run.clear();
  };
  for (TPiece& piece : batch) {
    if (piece.Block) {
      putRun();
      piece.Block();
    } else if (run.empty()) {
      run.swap(piece.Bytes);
    } else {
      run += piece.Bytes;
    }
  }
  putRun();
}
