#include "player/AudioEngine.h"

#include <SDL.h>
#include <sys/stat.h>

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

std::optional<TSound> TAudioEngine::Load(const std::string& path) const {
  // stat opens nothing, so a FIFO without a writer cannot hold the caller here.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  TThreadDataRelease release;
  Mix_Music* music = Mix_LoadMUS(path.c_str());
  if (music == nullptr) return std::nullopt;
  return TSound(music);
}

double TSound::Seconds() const {
  TThreadDataRelease release;
  return Mix_MusicDuration(Music.get());
}

void TChannel::Start() {
  TThreadDataRelease release;
  Mix_PlayMusic(Cued.Music.get(), 0);  // 0: no repeat, the song plays once
}

void TChannel::Pause() {
  TThreadDataRelease release;
  Mix_PauseMusic();
}

void TChannel::Resume() {
  TThreadDataRelease release;
  Mix_ResumeMusic();
}
