#include "player/AudioEngine.h"

#include <SDL.h>

namespace {

// SDL keeps data for each thread that calls it (its error text) and frees that
// only for threads it started itself. The player is called on short-lived
// connection threads, so every call hands the data back before it returns.
struct TThreadDataRelease {
  TThreadDataRelease() = default;
  ~TThreadDataRelease() { SDL_TLSCleanup(); }
  TThreadDataRelease(const TThreadDataRelease&) = delete;
  TThreadDataRelease& operator=(const TThreadDataRelease&) = delete;
};

}  // namespace

std::unique_ptr<TAudioEngine> TAudioEngine::Open() {
  // Without this SDL takes over SIGINT and SIGTERM, and Ctrl+C no longer ends the program.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  // From here on the destructor undoes whatever step succeeded.
  auto engine = std::make_unique<TAudioEngine>(TKey());
  if ((Mix_Init(MIX_INIT_MP3) & MIX_INIT_MP3) == 0) return nullptr;
  if (Mix_OpenAudio(Frequency, AUDIO_S16SYS, OutputChannels, ChunkFrames) != 0) return nullptr;
  Mix_AllocateChannels(MixChannels);
  return engine;
}

TAudioEngine::~TAudioEngine() {
  Mix_CloseAudio();
  Mix_Quit();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::unique_ptr<TSound> TAudioEngine::Load(const std::string& path) const {
  TThreadDataRelease release;
  Mix_Music* music = Mix_LoadMUS(path.c_str());
  if (music == nullptr) return nullptr;
  return std::make_unique<TSound>(music);
}

void TChannel::Resume() {
  if (Music == nullptr) return;
  TThreadDataRelease release;
  switch (CurrentState) {
    case TState::Cued:
      Mix_PlayMusic(Music, 0);  // 0: no repeat, the song plays once
      break;
    case TState::Paused:
      Mix_ResumeMusic();
      break;
    case TState::Playing:
      return;
  }
  CurrentState = TState::Playing;
}

void TChannel::Pause() {
  if (Music == nullptr || CurrentState != TState::Playing) return;
  TThreadDataRelease release;
  Mix_PauseMusic();
  CurrentState = TState::Paused;
}
