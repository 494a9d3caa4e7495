// The audio engine: SDL2_mixer opened on the default output, the sounds it
// decodes from MP3 files held in memory, and the channel a sound waits or plays on.
//
// SDL2_mixer streams one piece of music at a time and the player has at most one
// current song, so a channel drives the mixer's music directly. The engine is
// process-wide: open at most one at a time.
//
// Only the player's own sources, its tests and its benchmark include this
// header: the rest of the system sees the player through player/Playback.h.
#pragma once

#include <SDL_mixer.h>

#include <cstddef>
#include <memory>
#include <optional>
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

  // Loads the song in the file at the native path. The mixer decodes inside
  // the audio callback, under the lock that pause, resume and every other mixer
  // call take, so it must never wait on the file: it decodes from memory only.
  // Load reads the first ReadAhead bytes itself and leaves the rest to a reader
  // thread that fills memory far faster than the song plays, so loading takes
  // about the same time for any length. When the file stalls, so does that
  // thread, and the song runs dry where its bytes end: it falls silent and ends,
  // and control stays.
  // None when the file is missing, holds no music the engine decodes, or is no
  // regular file: a folder, a FIFO or a device is refused before anything opens
  // it, since opening a FIFO waits for a writer and a device may never end.
  // Blocks while the file system does; call it without holding a lock others need.
  std::optional<TSound> Load(const std::string& path) const;

  // What Load reads before the song can start: about 6 s of a 320 kbit/s song,
  // the lead the reader thread has over the decoder from the start.
  static constexpr size_t ReadAhead = 256 * 1024;
};

// One loaded song, which owns the engine's music. Destroying it silences it at
// once if it is playing.
class TSound {
 public:
  explicit TSound(Mix_Music* music) : Music(music) {}

  // The length of the song in seconds, as the engine reckons it.
  double Seconds() const;

 private:
  friend class TChannel;

  struct TFree {
    void operator()(Mix_Music* music) const;
  };
  std::unique_ptr<Mix_Music, TFree> Music;
};

// Where a sound waits or plays. The channel owns its sound, so the music it
// drives lives exactly as long as the channel; dropping the channel silences it.
// Which of start, pause and resume is due is the player's to decide: the channel
// keeps no state of its own.
class TChannel {
 public:
  // Cues the sound, silent until Start.
  explicit TChannel(TSound sound) : Cued(std::move(sound)) {}

  // Plays the sound from its beginning, once.
  void Start();
  // Stops the sound where it is.
  void Pause();
  // Continues a paused sound exactly where it stopped.
  void Resume();

  const TSound& Sound() const { return Cued; }

 private:
  TSound Cued;
};
