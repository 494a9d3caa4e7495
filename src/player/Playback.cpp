#include "player/Playback.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Log.h"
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
// | Paused      | Resume, Playing   | -                | Free, Cued    | (never loading)  |
// | Unstarted   | Start, Playing *  | -                | Free, Cued    | Unstarted        |
//
// *  With no sound yet, while the change loads: no call, Playing; the load's end
//    starts the song. With no sound and no load under way: nothing.
// ** With no sound yet, while the change loads: no call, Unstarted.
// Unstarted is a song paused before it ever sounded (Play and then Pause came
// while its file loaded): the page shows it as paused, and the next Play starts
// it from its beginning, where Paused resumes where the song stopped. A load that
// failed leaves Cued without a sound; the end of a load that a newer change has
// replaced changes nothing, and its sound is freed unheard. Playing stays after
// the song has ended, which nothing observes.
//
// The output: a sound does not depend on it (see AudioEngine.h), so the table
// holds whether the output is open or not. While it is gone, nothing sounds
// and a started song stays where the output last took it; once the output
// keeper has opened it again, the song goes on from there in its state, and a
// song changed or started meanwhile sounds from its beginning. Every command
// nudges the keeper once it has taken effect, so that an output that is quiet
// or rests because nothing sounded runs again at once (see OutputKeeper.h).
//
// Locks (their order is in Playback.h): every engine call in the table runs
// under Player.Mutex. The frees run without it, since each joins its sound's
// decoder thread: the sound a change drops, and a sound that a newer change
// replaced; so does the load of the file, which may wait on storage. The
// output's own open and close run
// without it too, on the keeper's thread, since they may wait on a device or a
// sound server. No engine call in the table waits on storage or on the output:
// the output only copies PCM that the sound's own thread decoded.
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
  bool Sounding() override;
  void Quieten() override;
  void Rest() override;
  bool Rouse() override;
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
  // The latest change is loading its file.
  bool Loading = false;
  // The current song's sound, cued on its channel; none before the first change,
  // while the latest change loads, and after a load that failed.
  std::optional<TChannel> Channel;
  TState State = TState::Cued;
  // Written under Mutex; read without it by page writers.
  std::atomic<TSong*> Song{nullptr};
  // The output is open, and rests, as the keeper last left it: for the
  // player's status.
  bool OutputOpen = false;
  bool OutputResting = false;

  TPlayerOutput Output;
  // Set once by Init before any connection thread exists, read only
  // afterwards; none when its thread could not start. Last, so that it stops
  // first at exit.
  std::optional<TOutputKeeper> Keeper;
};

TPlayer Player;

// Takes the channel out of the player, under Player.Mutex, for its caller to
// destroy once the lock is released: its sound joins its decoder thread.
void TakeChannel(std::optional<TChannel>& into) {
  if (Player.Channel) into.emplace(std::move(*Player.Channel));
  Player.Channel.reset();  // moved from: it frees nothing
}

// A change begins: names the song and frees the previous sound. Gives the
// change's ticket.
uint64_t BeginChange(TSong* song) {
  // Destroyed after the lock: it joins the sound's decoder thread.
  std::optional<TChannel> previous;
  std::lock_guard lock(Player.Mutex);
  Player.Song = song;
  TakeChannel(previous);
  Player.State = TState::Cued;
  Player.Loading = true;
  return ++Player.Changes;
}

// The change's load ends: cues the loaded sound and applies the state the
// commands during the load left, unless a newer change has begun.
void FinishChange(uint64_t ticket, std::optional<TSound>& sound) {
  std::lock_guard lock(Player.Mutex);
  if (ticket != Player.Changes) return;
  Player.Loading = false;
  if (!sound) {
    Player.State = TState::Cued;
    return;
  }
  Player.Channel.emplace(std::move(*sound));
  if (Player.State == TState::Playing) Player.Channel->Start();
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
  Player.OutputOpen = false;
  Player.OutputResting = false;
}

bool TPlayerOutput::Sounding() {
  return Player.Engine.Sounding();
}

void TPlayerOutput::Quieten() {
  Player.Engine.Quieten();
}

void TPlayerOutput::Rest() {
  Player.Engine.Rest();
  std::lock_guard lock(Player.Mutex);
  Player.OutputResting = true;
}

bool TPlayerOutput::Rouse() {
  {
    std::lock_guard lock(Player.Mutex);
    Player.OutputResting = false;
  }
  return Player.Engine.Rouse();
}

void TPlayerOutput::Opened() {
  std::lock_guard lock(Player.Mutex);
  Player.OutputOpen = true;
}

void ApplyPlay() {
  std::lock_guard lock(Player.Mutex);
  switch (Player.State) {
    case TState::Playing:
      return;
    case TState::Paused:
      Player.Channel->Resume();
      break;
    case TState::Cued:
    case TState::Unstarted:
      if (Player.Channel) {
        Player.Channel->Start();
      } else if (!Player.Loading) {
        return;  // no sound to start: the state stays Cued
      }
      break;
  }
  Player.State = TState::Playing;
}

void ApplyPause() {
  std::lock_guard lock(Player.Mutex);
  if (Player.State != TState::Playing) return;
  if (Player.Channel) {
    Player.Channel->Pause();
    Player.State = TState::Paused;
  } else {
    Player.State = TState::Unstarted;  // still loading: nothing has sounded
  }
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
  Player.Keeper.emplace(Player.Output, open);
  if (!Player.Keeper->IsKeeping()) {
    Player.Keeper.reset();
    TModule::Log(u"<<ERROR>> Thread.Create() Failed!", TModule::LogError);
  }
  return 0;
}

int32_t TMusicPlayer::SetSong(TSong* song) {
  // Early too, so that a closed output opens while the file loads.
  Nudge();
  uint64_t ticket = BeginChange(song);
  std::optional<TSound> sound = Player.Engine.Load(NativePath(song->Path));
  bool loaded = sound.has_value();
  FinishChange(ticket, sound);
  Nudge();
  // A sound that a newer change has replaced is still here: it is freed unheard
  // as sound goes, without the lock.
  if (!loaded) {
    TModule::Log(u"<<ERROR>> Sound.Load( '" + song->Path + u"' ) Failed!", TModule::LogError);
  }
  return 0;
}

int32_t TMusicPlayer::Play() {
  ApplyPlay();
  // After the change: the keeper runs the output once something sounds.
  Nudge();
  return 0;
}

int32_t TMusicPlayer::Pause() {
  ApplyPause();
  Nudge();
  return 0;
}

TSong* TMusicPlayer::CurrentSong() {
  return Player.Song.load();
}

TMusicPlayer::TStatus TMusicPlayer::Status() {
  std::lock_guard lock(Player.Mutex);
  return {Player.Song.load(), PlayStateOf(Player.State),
          Player.Loading,     Player.Channel ? Player.Channel->Sound().Seconds() : -1,
          Player.OutputOpen,  Player.OutputResting};
}

void TMusicPlayer::Reset() {
  std::optional<TChannel> previous;  // destroyed after the lock, as in BeginChange
  std::lock_guard lock(Player.Mutex);
  ++Player.Changes;
  Player.Song = nullptr;
  TakeChannel(previous);
  Player.State = TState::Cued;
  Player.Loading = false;
}

// The player's side of the catalogue: it fills the list and looks songs up.
int32_t TMusicPlayer::ReadDirectory() {
  for (const TText& name : ListFolder(SongFolder)) {
    if (LowerCase(FileExtension(name)) == u"mp3") {
      SongList->push_back(TSong::Create(SongFolder + name));
    }
  }
  return 0;
}

TSong* TMusicPlayer::GetSongFromID(int32_t id) {
  for (const auto& song : *SongList) {
    if (song->ID == id) return song.get();
  }
  return nullptr;
}
