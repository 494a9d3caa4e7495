#include "player/Playback.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "app/Log.h"
#include "player/AudioEngine.h"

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
// Locks: every engine call in the table runs under Player.Mutex. Two run
// without it: the load of the file, which may wait on storage, and the free of
// a sound that a newer change replaced. Each engine call also takes the audio
// device's lock for a moment; none of them waits on storage, since the mixer
// decodes from memory (see AudioEngine.h).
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

struct TPlayer {
  // The engine, or none when it could not start. Set once by Init before any
  // connection thread exists, read only afterwards. Declared before the channel
  // so that it is closed after it at exit.
  std::unique_ptr<TAudioEngine> Engine;

  // Guards everything below. Commands take effect in the order in which they
  // take it, with the result as if each had run whole at that moment; a song
  // change takes its place as it begins (pages name its song from then on).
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
};

TPlayer Player;

// A change begins: names the song and frees the previous sound. Gives the
// change's ticket.
uint64_t BeginChange(TSong* song) {
  std::lock_guard lock(Player.Mutex);
  Player.Song = song;
  Player.Channel.reset();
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

}  // namespace

int32_t TMusicPlayer::Init() {
  Player.Engine = TAudioEngine::Open();
  if (!Player.Engine) TModule::Log(u"<<ERROR>> Audio.Init() Failed!", TModule::LogError);
  ReadDirectory();
  return 0;
}

int32_t TMusicPlayer::SetSong(TSong* song) {
  uint64_t ticket = BeginChange(song);
  std::optional<TSound> sound =
      Player.Engine ? Player.Engine->Load(NativePath(song->Path)) : std::nullopt;
  bool loaded = sound.has_value();
  FinishChange(ticket, sound);
  // A sound that a newer change has replaced is still here: it is freed unheard
  // as sound goes, without the lock.
  if (!loaded) {
    TModule::Log(u"<<ERROR>> Sound.Load( '" + song->Path + u"' ) Failed!", TModule::LogError);
  }
  return 0;
}

int32_t TMusicPlayer::Play() {
  std::lock_guard lock(Player.Mutex);
  switch (Player.State) {
    case TState::Playing:
      return 0;
    case TState::Paused:
      Player.Channel->Resume();
      break;
    case TState::Cued:
    case TState::Unstarted:
      if (Player.Channel) {
        Player.Channel->Start();
      } else if (!Player.Loading) {
        return 0;  // no sound to start: the state stays Cued
      }
      break;
  }
  Player.State = TState::Playing;
  return 0;
}

int32_t TMusicPlayer::Pause() {
  std::lock_guard lock(Player.Mutex);
  if (Player.State != TState::Playing) return 0;
  if (Player.Channel) {
    Player.Channel->Pause();
    Player.State = TState::Paused;
  } else {
    Player.State = TState::Unstarted;  // still loading: nothing has sounded
  }
  return 0;
}

TSong* TMusicPlayer::CurrentSong() {
  return Player.Song.load();
}

TMusicPlayer::TStatus TMusicPlayer::Status() {
  std::lock_guard lock(Player.Mutex);
  return {Player.Song.load(), PlayStateOf(Player.State), Player.Loading,
          Player.Channel ? Player.Channel->Sound().Seconds() : -1};
}

void TMusicPlayer::Reset() {
  std::lock_guard lock(Player.Mutex);
  ++Player.Changes;
  Player.Song = nullptr;
  Player.Channel.reset();
  Player.State = TState::Cued;
  Player.Loading = false;
}
