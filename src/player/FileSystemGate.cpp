/*
 * Counts readers per file system under one mutex: Enter takes a place or times out, and the pass
 * it returns gives it back.
 */
#include "player/FileSystemGate.h"

#include <utility>

void TFileSystemGate::TPass::Leave() {
  if (std::shared_ptr<TFileSystemGate> gate = std::exchange(Gate, nullptr)) gate->Give(FileSystem);
}

std::shared_ptr<TFileSystemGate> TFileSystemGate::Make(size_t most,
                                                       std::chrono::milliseconds patience) {
  return std::make_shared<TFileSystemGate>(TKey(), most, patience);
}

std::optional<TFileSystemGate::TPass> TFileSystemGate::Enter(uint64_t fileSystem) {
  std::unique_lock lock(Mutex);
  TFileSystem& places = FileSystems[fileSystem];
  while (places.Taken >= Most) {
    uint64_t given = places.Given;
    // An entrant that loses the freed place to another waits again with full patience.
    if (!Freed.wait_for(lock, Patience, [&] { return places.Given != given; })) return std::nullopt;
  }
  ++places.Taken;
  return TPass(shared_from_this(), fileSystem);
}

void TFileSystemGate::Give(uint64_t fileSystem) {
  {
    std::lock_guard lock(Mutex);
    TFileSystem& places = FileSystems[fileSystem];
    --places.Taken;
    ++places.Given;
  }
  // Entrants of every file system share Freed, so waking just one could wake the wrong one.
  Freed.notify_all();
}
