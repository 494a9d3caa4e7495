#include "player/Playback.h"

#include "app/Log.h"

int32_t TMusicPlayer::Init() {
  Engine = TAudioEngine::Open();
  if (!Engine) TModule::Log(u"<<ERROR>> Audio.Init() Failed!", TModule::LogError);
  ReadDirectory();
  std::lock_guard lock(PlayerMutex);
  CurrentChannel = std::make_unique<TChannel>();
  return 0;
}

int32_t TMusicPlayer::SetSong(TSong* song) {
  bool loaded;
  {
    std::lock_guard lock(PlayerMutex);
    // Set first, so that a page written during the load already names the song.
    CurrentSong = song;
    std::unique_ptr<TSound> sound = Engine ? Engine->Load(NativePath(song->Path)) : nullptr;
    loaded = sound != nullptr;
    // The previous sound goes only now that the new one is loaded; it falls silent at once.
    CurrentSound = std::move(sound);
    CurrentChannel =
        loaded ? std::make_unique<TChannel>(*CurrentSound) : std::make_unique<TChannel>();
    PlayState = Cued;
  }
  if (!loaded) {
    TModule::Log(u"<<ERROR>> Sound.Load( '" + song->Path + u"' ) Failed!", TModule::LogError);
  }
  return 0;
}

int32_t TMusicPlayer::Play() {
  std::lock_guard lock(PlayerMutex);
  // Without a sound there is nothing to start, and the state stays Cued.
  if (PlayState != Playing && !CurrentChannel->Empty()) {
    CurrentChannel->Resume();
    PlayState = Playing;
  }
  return 0;
}

int32_t TMusicPlayer::Pause() {
  std::lock_guard lock(PlayerMutex);
  if (PlayState == Playing) {
    CurrentChannel->Pause();
    PlayState = Paused;
  }
  return 0;
}
