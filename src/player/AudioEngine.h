// The audio engine: SDL2_mixer on the default output, which may close and open
// again, the sounds it decodes from MP3 files held in memory, and the channel a
// sound waits or plays on.
//
// SDL2_mixer streams one piece of music at a time and the player has at most one
// current song, so a channel drives the mixer's music directly. The engine is
// process-wide: open at most one at a time.
//
// Only the player's own sources, its tests and its benchmark include this
// header: the rest of the system sees the player through player/Playback.h.
// The calls on a channel need the output open: the player makes them only then.
#pragma once

#include <SDL_mixer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TSound;

class TAudioEngine {
 public:
  // The output format and the channels the mixer is opened with.
  static constexpr int Frequency = 44100;
  static constexpr int OutputChannels = 2;
  // Frames per mix: about 11.6 ms at 44.1 kHz, so a started song sounds well
  // within 20 ms.
  static constexpr int ChunkFrames = 512;
  static constexpr int MixChannels = 32;

  // An engine whose output is closed.
  TAudioEngine() = default;
  // Closes the output if it is open.
  ~TAudioEngine();
  TAudioEngine(const TAudioEngine&) = delete;
  TAudioEngine& operator=(const TAudioEngine&) = delete;

  // Starts SDL's audio and opens the default output at 44.1 kHz, 16-bit,
  // stereo; false when there is no usable output now (no sound card, no driver,
  // no sound server). May wait on a device or a sound server.
  bool OpenOutput();
  // Closes the output and stops SDL's audio, so that the next open looks for
  // the output afresh (a sound server that came back, a card plugged in again).
  // Let go of every sound first: a sound is made for the output it was
  // loaded on.
  void CloseOutput();
  // The open output has stopped on its own: its device went away, or the
  // connection to its sound server broke. False while it is closed.
  bool OutputLost() const;

  // Loads the song in the file at the native path; the output must be open.
  // The mixer decodes inside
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
  // An output that closes meanwhile waits for the load to end.
  std::optional<TSound> Load(const std::string& path) const;

  // What Load reads before the song can start: about 6 s of a 320 kbit/s song,
  // the lead the reader thread has over the decoder from the start.
  static constexpr size_t ReadAhead = 256 * 1024;

 private:
  // Written by OpenOutput and CloseOutput, read by the thread that calls them
  // and by loads, under the mixer's state lock (see AudioEngine.cpp).
  // The device of the open output, or 0 while it is closed or unknown.
  uint32_t Device = 0;
  bool Open = false;
  // The opens tried so far.
  uint64_t Opens = 0;
};

// One loaded song, which owns the engine's music. Destroying it silences it at
// once if it is playing; it may be destroyed while the output is closed, and
// then waits for an open or a close under way.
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

  // Plays the sound once, from its beginning or from seconds into it.
  void Start(double seconds = 0);
  // Cues the sound seconds into it and pauses it there, without a sound.
  void StartPaused(double seconds);
  // Stops the sound where it is.
  void Pause();
  // Continues a paused sound exactly where it stopped.
  void Resume();
  // Where the sound is, in seconds from its beginning: where it was paused,
  // or where it stopped when the output went away.
  double Position() const;

  const TSound& Sound() const { return Cued; }

 private:
  TSound Cued;
};
