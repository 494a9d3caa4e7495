#include "player/Playback.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/Log.h"
#include "player/AudioEngine.h"
#include "player/OutputKeeper.h"

namespace {

// The player's states, and what each command does in each: the engine call it
// makes on the current channel, then the state it leaves ("-": nothing, no call).
// A song change has two steps, its begin and the end of its load; the file
// loads in between, and the other commands go on meanwhile.
//
// | state       | Play              | Pause            | change begins | its load ends    |
// |-------------|-------------------|------------------|---------------|------------------|
// | Cued        | Start, Playing *  | -                | Free, Cued    | Cued             |
// | Playing     | -                 | Pause, Paused ** | Free, Cued    | Start, Playing   |
// | Paused      | Resume, Playing * | -                | Free, Cued    | Start paused     |
// | Unstarted   | Start, Playing *  | -                | Free, Cued    | Unstarted        |
//
// *  With no sound yet, while the change loads or the output is closed: no call,
//    Playing; the load's end starts the song. With no sound and no load to
//    come: nothing.
// ** With no sound yet, while the change loads or the output is closed: no
//    call, Unstarted.
// Unstarted is a song paused while it had no sound (Play and then Pause came
// while its file loaded or the output was closed): the page shows it as paused,
// and the next Play starts it from From (its beginning unless the output closed
// under it), where Paused resumes where the song stopped. A load that
// failed leaves Cued without a sound; the end of a load that a newer change has
// replaced changes nothing, and its sound is freed unheard. Playing stays after
// the song has ended, which nothing observes.
//
// The output: when it goes away, the output keeper closes it and the player
// lets go of the sound, noting where it stood (From); the state stays, and the
// commands go on changing it without engine calls. When the output is open
// again the current song loads anew, like the end of a change's load, and goes
// on from From in its state. A song changed meanwhile starts from its beginning.
//
// Locks: every engine call in the table runs under Player.Mutex, and only while
// the output is open. Two run without it: the load of the file, which may wait
// on storage, and the free of a sound that a newer change replaced. The
// output's own open and close run without it too, on the keeper's thread, since
// they may wait on a device or a sound server. Each engine call also takes the
// output's lock for a moment; none of them waits on storage, since the output
// only copies PCM that the sound's own thread decoded (see AudioEngine.h).
enum class TState { Cued, Playing, Paused, Unstarted };

int32_t PlayStateOf(TState state) {
  switch (state) {
    case TState::Playing:
      return TMusicPlayer::Playing;
    case TState::Paused:
    case TState::Unstarted:
      return TMusicPlayer::Paused;
    case TState::Cued:
      break;
  }
  return TMusicPlayer::Cued;
}

// The output as the keeper sees it: the engine's output, and the player's sound on it.
struct TPlayerOutput : TOutputKeeper::TOutput {
  bool Open() override;
  void Close() override;
  bool Lost() override;
  void Closing() override;
  void Opened() override;
};

struct TPlayer {
  // Its output opens and closes; the engine itself lives as long as the process.
  // Declared before the channel so that it is closed after it at exit.
  TAudioEngine Engine;

  // Guards everything below but the output and its keeper. Commands take
  // effect in the order in which they take it, with the result as if each had
  // run whole at that moment; a song change takes its place as it begins (pages
  // name its song from then on).
  std::mutex Mutex;
  // The number of song changes begun: each change's ticket, so that the end of
  // its load can tell whether it is still the latest.
  uint64_t Changes = 0;
  // The latest change, or the reload after the output opened again, is loading
  // its file.
  bool Loading = false;
  // The current song's sound, cued on its channel; none before the first change,
  // while the latest change loads, after a load that failed, and while the
  // output is closed.
  std::optional<TChannel> Channel;
  TState State = TState::Cued;
  // Written under Mutex; read without it by page writers.
  std::atomic<TSong*> Song{nullptr};
  // The output is open: the channel's calls may go to the engine.
  bool OutputOpen = false;
  // The number of times the output closed: a load that spans a close was
  // made for an output that is gone.
  uint64_t Closes = 0;
  // Where the current song goes on from, in seconds: 0 for a new song; where
  // it stood when the output closed.
  double From = 0;

  TPlayerOutput Output;
  // Set once by Init before any connection thread exists, read only
  // afterwards; none when its thread could not start. Last, so that it stops
  // first at exit.
  std::optional<TOutputKeeper> Keeper;
};

TPlayer Player;

// A load under way: the change it belongs to, and the output it loads for.
struct TLoad {
  uint64_t Ticket;
  uint64_t Closes;
};

// Under Player.Mutex, with a fresh channel: puts it where the state says.
void Cue() {
  switch (Player.State) {
    case TState::Playing:
      Player.Channel->Start(Player.From);
      break;
    case TState::Paused:
      Player.Channel->StartPaused(Player.From);
      break;
    case TState::Cued:
    case TState::Unstarted:
      break;
  }
}

// A change begins: names the song and frees the previous sound. Gives the
// change's load, or none while the output is closed: it loads once the output is open.
std::optional<TLoad> BeginChange(TSong* song) {
  std::lock_guard lock(Player.Mutex);
  Player.Song = song;
  Player.Channel.reset();
  Player.State = TState::Cued;
  Player.From = 0;
  ++Player.Changes;
  Player.Loading = Player.OutputOpen;
  if (!Player.Loading) return std::nullopt;
  return TLoad{Player.Changes, Player.Closes};
}

// How a load ended: its sound cued or not (the newer change, or a load that
// failed), or the output closed under it and it is to load again once the
// output is open, which it is already (Again) or not yet (Closed).
enum class TLoaded { Done, Again, Closed };

// The load ends: cues the loaded sound and applies the state the commands
// during the load left, unless a newer change has begun or the output closed
// meanwhile. A sound it does not take is still in sound.
TLoaded FinishLoad(const TLoad& load, std::optional<TSound>& sound) {
  std::lock_guard lock(Player.Mutex);
  if (load.Ticket != Player.Changes) return TLoaded::Done;
  if (load.Closes != Player.Closes) {
    if (Player.OutputOpen) return TLoaded::Again;
    Player.Loading = false;
    return TLoaded::Closed;
  }
  Player.Loading = false;
  if (!sound) {
    Player.State = TState::Cued;
  } else {
    Player.Channel.emplace(std::move(*sound));
    Cue();
  }
  return TLoaded::Done;
}

// Loads the song for the load that began, and again while the output closes
// under it. A sound that a newer change has replaced is freed unheard as it
// goes, without the lock. A song that cannot be loaded is logged, unless the
// output's close is to blame.
void Load(TSong* song, TLoad load) {
  for (;;) {
    std::optional<TSound> sound = Player.Engine.Load(NativePath(song->Path));
    bool loaded = sound.has_value();
    TLoaded end = FinishLoad(load, sound);
    if (end == TLoaded::Closed) return;
    if (end == TLoaded::Done) {
      if (!loaded) {
        TModule::Log(u"<<ERROR>> Sound.Load( '" + song->Path + u"' ) Failed!", TModule::LogError);
      }
      return;
    }
    std::lock_guard lock(Player.Mutex);
    load.Closes = Player.Closes;
  }
}

// A command came: the keeper looks at the output, and opens it soon if it is closed.
void Nudge() {
  if (Player.Keeper) Player.Keeper->Nudge();
}

bool TPlayerOutput::Open() {
  return Player.Engine.OpenOutput();
}

void TPlayerOutput::Close() {
  Player.Engine.CloseOutput();
}

bool TPlayerOutput::Lost() {
  return Player.Engine.OutputLost();
}

void TPlayerOutput::Closing() {
  std::lock_guard lock(Player.Mutex);
  if (Player.Channel && (Player.State == TState::Playing || Player.State == TState::Paused)) {
    Player.From = Player.Channel->Position();
  }
  Player.Channel.reset();
  Player.OutputOpen = false;
  ++Player.Closes;
}

void TPlayerOutput::Opened() {
  TSong* song;
  TLoad load;
  {
    std::lock_guard lock(Player.Mutex);
    Player.OutputOpen = true;
    // A change under way loads for the open output on its own.
    song = Player.Song;
    if (song == nullptr || Player.Loading) return;
    Player.Loading = true;
    load = {Player.Changes, Player.Closes};
  }
  Load(song, load);
}

}  // namespace

int32_t TMusicPlayer::Init() {
  bool open = Player.Engine.OpenOutput();
  if (!open) TModule::Log(u"<<ERROR>> Audio.Init() Failed!", TModule::LogError);
  {
    std::lock_guard lock(Player.Mutex);
    Player.OutputOpen = open;
  }
  ReadDirectory();
  try {
    Player.Keeper.emplace(Player.Output, open);
  } catch (const std::system_error&) {
    TModule::Log(u"<<ERROR>> Thread.Create() Failed!", TModule::LogError);
  }
  return 0;
}

int32_t TMusicPlayer::SetSong(TSong* song) {
  std::optional<TLoad> load = BeginChange(song);
  if (load) Load(song, *load);
  Nudge();
  return 0;
}

int32_t TMusicPlayer::Play() {
  Nudge();
  std::lock_guard lock(Player.Mutex);
  switch (Player.State) {
    case TState::Playing:
      return 0;
    case TState::Paused:
      if (Player.Channel) Player.Channel->Resume();
      break;
    case TState::Cued:
    case TState::Unstarted:
      if (Player.Channel) {
        Player.Channel->Start(Player.From);
      } else if (!Player.Loading && (Player.OutputOpen || Player.Song == nullptr)) {
        return 0;  // no sound to start: the state stays Cued
      }
      break;
  }
  Player.State = TState::Playing;
  return 0;
}

int32_t TMusicPlayer::Pause() {
  Nudge();
  std::lock_guard lock(Player.Mutex);
  if (Player.State != TState::Playing) return 0;
  if (Player.Channel) {
    Player.Channel->Pause();
    Player.State = TState::Paused;
  } else {
    Player.State = TState::Unstarted;  // still loading or no output: not sounding
  }
  return 0;
}

TSong* TMusicPlayer::CurrentSong() {
  return Player.Song.load();
}

TMusicPlayer::TStatus TMusicPlayer::Status() {
  std::lock_guard lock(Player.Mutex);
  return {Player.Song.load(), PlayStateOf(Player.State), Player.Loading,
          Player.Channel ? Player.Channel->Sound().Seconds() : -1, Player.OutputOpen};
}

void TMusicPlayer::Reset() {
  std::lock_guard lock(Player.Mutex);
  ++Player.Changes;
  Player.Song = nullptr;
  Player.Channel.reset();
  Player.State = TState::Cued;
  Player.Loading = false;
  Player.From = 0;
}
