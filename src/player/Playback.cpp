#include "player/Playback.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "app/Log.h"
#include "player/AudioEngine.h"

namespace {

// The play states as the player tells them apart. A song paused before it ever
// sounded (Play and then Pause came while its file was loading) starts from its
// beginning on the next Play; one paused while playing resumes where it stopped.
enum class TState { Cued, Playing, Paused, PausedBeforeStart };

int32_t PlayStateOf(TState state) {
  switch (state) {
    case TState::Playing:
      return TMusicPlayer::Playing;
    case TState::Paused:
    case TState::PausedBeforeStart:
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

  // Guards everything below, and every engine call made on its behalf but the
  // load of a file. Commands take effect in the order in which they take this
  // lock, with the result as if each had run whole at that moment:
  // - A song change takes its place as it begins: under the lock it names its
  //   song (pages name it from then on), silences the previous song and becomes
  //   the latest change. Its file then loads without the lock, so Play, Pause
  //   and other changes never wait on a file.
  // - Play and Pause that come while the latest change loads come after it: they
  //   move the play state of the song being loaded, and the switch to the loaded
  //   sound applies that state (after a Play the song starts from its beginning;
  //   after a Play and a Pause it waits paused at its beginning).
  // - The switch takes the lock again once the load has ended. If a newer change
  //   began meanwhile, that change has replaced this one, and the loaded sound is
  //   dropped unheard. A load that failed leaves no sound and the state Cued.
  std::mutex Mutex;
  // The number of song changes begun: each change's ticket, so that its switch
  // can tell whether it is still the latest.
  uint64_t Changes = 0;
  // The latest change is loading its file.
  bool Loading = false;
  // The current song's sound, cued on its channel; none before the first change,
  // while the latest change loads, and after a load that failed.
  std::optional<TChannel> Channel;
  // Playing or Paused only with a channel or while loading; it stays Playing
  // after the song has ended, which nothing observes.
  TState State = TState::Cued;
  // Written under Mutex; read without it by page writers.
  std::atomic<TSong*> Song{nullptr};
};

TPlayer Player;

// The first half of a change: names the song and silences the previous one.
// Gives the change's ticket.
uint64_t BeginChange(TSong* song) {
  std::lock_guard lock(Player.Mutex);
  Player.Song = song;
  Player.Channel.reset();
  Player.State = TState::Cued;
  Player.Loading = true;
  return ++Player.Changes;
}

// The second half: cues the loaded sound, unless a newer change has begun.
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
  // A sound that a newer change has replaced stays in sound and goes here, unheard.
  FinishChange(ticket, sound);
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
    case TState::PausedBeforeStart:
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
    Player.State = TState::PausedBeforeStart;  // still loading: nothing has sounded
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
