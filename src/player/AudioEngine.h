// The audio engine: SDL2_mixer opened on the default output, the sounds it
// streams from MP3 files, and the channel a sound waits or plays on.
//
// SDL2_mixer streams one piece of music at a time and the player has at most one
// current song, so a channel drives the mixer's music directly. The engine is
// process-wide: open at most one at a time.
#pragma once

#include <SDL_mixer.h>

#include <memory>
#include <string>

class TSound;

class TAudioEngine {
  // Only Open makes engines; the key keeps the constructor to it.
  class TKey {
    friend class TAudioEngine;
    TKey() = default;
  };

 public:
  // The output format and the channels the mixer is opened with.
  static constexpr int Frequency = 44100;
  static constexpr int OutputChannels = 2;
  // Frames per mix: about 11.6 ms at 44.1 kHz, so a started song sounds well
  // within 20 ms.
  static constexpr int ChunkFrames = 512;
  static constexpr int MixChannels = 32;

  // Starts SDL's audio and opens the default output at 44.1 kHz, 16-bit,
  // stereo; none when there is no usable output (no sound card, no driver).
  static std::unique_ptr<TAudioEngine> Open();

  explicit TAudioEngine(TKey) {}
  // Closes the output and stops SDL's audio.
  ~TAudioEngine();
  TAudioEngine(const TAudioEngine&) = delete;
  TAudioEngine& operator=(const TAudioEngine&) = delete;

  // Opens the file at the native path for streaming: the file stays open and is
  // decoded while it plays, so loading takes about the same time for any length.
  // None when the file is missing, a folder, or holds no music the engine decodes.
  std::unique_ptr<TSound> Load(const std::string& path) const;
};

// One loaded song. Destroying it silences it at once if it is playing.
class TSound {
 public:
  explicit TSound(Mix_Music* music) : Music(music) {}
  ~TSound() { Mix_FreeMusic(Music); }
  TSound(const TSound&) = delete;
  TSound& operator=(const TSound&) = delete;

  Mix_Music* Handle() const { return Music; }

 private:
  Mix_Music* Music;
};

// Where a sound waits or plays: cued (loaded, not started), playing or paused.
// Destroying a channel touches nothing in the engine; a channel must not be
// resumed or paused after its sound is gone.
class TChannel {
 public:
  enum class TState { Cued, Playing, Paused };

  // The empty channel: no sound behind it, so resuming and pausing do nothing.
  TChannel() = default;
  // Cues the sound, silent until the first Resume.
  explicit TChannel(const TSound& sound) : Music(sound.Handle()) {}

  // A cued channel starts its sound from the beginning, to be played once; a
  // paused one continues exactly where it stopped; a playing one goes on.
  void Resume();
  // Stops a playing channel where it is; otherwise does nothing.
  void Pause();

  bool Empty() const { return Music == nullptr; }
  bool CuedFrom(const TSound* sound) const { return sound != nullptr && sound->Handle() == Music; }
  TState State() const { return CurrentState; }

 private:
  Mix_Music* Music = nullptr;  // owned by the sound
  TState CurrentState = TState::Cued;
};
