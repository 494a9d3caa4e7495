// The audio engine: the output, which may close and open again, the sounds
// that play on it, decoded from MP3 files by threads of their own, and the
// channel a sound waits or plays on. The output is SDL's default one, or a
// named pipe where the environment names one (see TPipeOutput): the same mix
// goes to either.
//
// The player has at most one current song, so one channel drives the output
// directly: each mix is the started sound's PCM, taken in the audio callback
// (see TSongDecoder). The engine is process-wide: open at most
// one at a time.
//
// Nothing runs while nothing sounds (no song started, paused, or at its end):
// no mix is made and no silence written. SDL's device is paused and, after a
// while, closed; the pipe's writer sleeps. The output keeper (OutputKeeper.h)
// drives this through Quieten, Rest and Rouse; a change of what plays reaches
// the pipe's writer at once (see TPipeOutput::Change).
//
// A sound does not depend on the output: the output may close and open again
// while a sound lives, and the sound keeps its place and its state (started,
// paused); a started sound goes on from where the output last took PCM as soon
// as the output is open again. Its PCM is in the one format OpenOutput asks of
// every output, which SDL converts to whatever the device plays.
//
// Only the player's own sources, its tests and its benchmark include this
// header: the rest of the system sees the player through player/Playback.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/PipeOutput.h"
#include "player/SongDecoder.h"

class TSound;

class TAudioEngine {
 public:
  // The format the output is opened with.
  static constexpr int Frequency = 44100;
  static constexpr int OutputChannels = 2;
  // Frames per mix: about 11.6 ms at 44.1 kHz, so a started song sounds well
  // within 20 ms.
  static constexpr int ChunkFrames = 512;

  // An engine whose output is closed.
  TAudioEngine() = default;
  // Closes the output if it is open.
  ~TAudioEngine();
  TAudioEngine(const TAudioEngine&) = delete;
  TAudioEngine& operator=(const TAudioEngine&) = delete;

  // Starts SDL's audio and opens the default output, paused, at 44.1 kHz, 16-bit,
  // stereo, whatever the device plays; false when there is no usable output
  // now (no sound card, no driver, no sound server). May wait on a device or a
  // sound server. Where TPipeOutput::PathVariable names a pipe when the output
  // first opens, it opens that pipe instead, now and at every later open, and
  // SDL's audio stays stopped; false when nobody reads the pipe.
  bool OpenOutput();
  // Closes the output and stops SDL's audio, so that the next open looks for
  // the output afresh (a sound server that came back, a card plugged in again).
  void CloseOutput();
  // The open output has stopped on its own: its device went away, the
  // connection to its sound server broke, the pipe's reader went, or the
  // device did not open again for Rouse. False while it is closed.
  bool OutputLost() const;

  // What the output keeper calls on the open output, on its own thread:
  // Something sounds through the output now.
  bool Sounding();
  // Nothing sounds: SDL's device is paused, and its mix is called no more.
  void Quieten();
  // Nothing has sounded for a while: SDL's device is closed, so that nothing
  // wakes and a sound server may suspend its sink; SDL's audio stays started.
  void Rest();
  // Something sounds again: SDL's device opens again if it rested and runs;
  // false when it could not open (the output is then lost).
  bool Rouse();

  // Loads the song in the file at the native path, whether the output is
  // open or not: opens it (see TSongReader),
  // reads its first ReadAhead bytes, starts its reader thread, and decodes its
  // first PCM (see TSongDecoder), so that the sound plays from the next mix
  // once started. Loading takes about the same time for a song of any length,
  // and the song holds at most its reader's window of bytes in memory.
  // None when the file is missing, holds no music the engine decodes, is no
  // regular file (a folder, a FIFO, a device: refused without waiting, since
  // opening a FIFO waits for a writer and a device may never end), or lies on
  // a file system where too many dropped songs still wait on a hung read.
  // Blocks while the file system does; call it without holding a lock others need.
  std::optional<TSound> Load(const std::filesystem::path& path) const;

  // What Load reads before the song can start: about 6 s of a 320 kbit/s song,
  // the lead the reader thread has over the decoder from the start.
  static constexpr size_t ReadAhead = 256 * 1024;

  // How far the reader thread of each song loaded from now on reads ahead of
  // its decoder; 0 for TSongReader::DefaultWindow. For tests and the benchmark.
  static void SetReadWindow(size_t bytes);

  // Called with each mix as it goes out to the output, in the audio callback
  // or the pipe's writer: it must not wait. Called with no mix (null, 0) when
  // the output falls quiet: no mix comes until the next call. None by default;
  // once SetMixTap has returned, the previous tap is called no more. For tests
  // and the benchmark.
  using TMixTap = void (*)(void* context, const uint8_t* mix, size_t bytes);
  static void SetMixTap(TMixTap tap, void* context);

 private:
  // Opens SDL's device, paused; false when it does not open.
  bool OpenDevice();

  // Written by the output's open and close, Quieten, Rest and Rouse, under
  // the output's state lock (see AudioEngine.cpp); OutputLost reads them
  // without it, on the same thread (start-up's, then the keeper's).
  // The device of the open output, or 0 while it is closed, resting or unknown.
  uint32_t Device = 0;
  bool Open = false;
  // The device did not open again after a rest.
  bool RouseFailed = false;
  // The pipe that the environment named at the first open; none: SDL's output.
  std::unique_ptr<TPipeOutput> Pipe;
  bool PipeLookedFor = false;
  // The opens tried so far.
  uint64_t Opens = 0;
  // The SDL audio driver that the output last opened through, asked for alone
  // at every later open; empty before the first.
  // SDL tries its drivers in turn (PulseAudio's, then ALSA's, and so on, or
  // those that SDL_AUDIODRIVER names) and takes the first that starts;
  // PulseAudio's starts only while its server answers. Once the output has
  // opened, every later open asks for that same driver alone, so a jukebox that
  // played through a desktop's sound server waits for that server to come back.
  // Left to itself, SDL falls back to ALSA while the server is away, and where
  // ALSA's default device is PipeWire's ALSA plugin (pipewire-alsa, which
  // GNOME's pipewire-audio brings) the output goes on through the plugin. That
  // holds only until PipeWire itself restarts: then the plugin's writes fail and
  // its recovery (a new stream on the broken connection) succeeds, over and over,
  // so SDL's audio thread spins on most of a core for good, silent, and never
  // reports the output lost.
  std::string Driver;
};

// One loaded song, which owns its decoder. Destroying it silences it at once if
// it is playing, and lets go of its memory (see TSongReader for a song whose
// file hangs).
class TSound {
 public:
  explicit TSound(std::unique_ptr<TSongDecoder> decoder);
  ~TSound();
  TSound(TSound&&) noexcept = default;
  TSound& operator=(TSound&&) = delete;

  // The length of the song in seconds, as the engine reckons it.
  double Seconds() const;

 private:
  friend class TChannel;

  // Null once moved from.
  std::unique_ptr<TSongDecoder> Decoder;
};

// Where a sound waits or plays. The channel owns its sound, so the music it
// drives lives exactly as long as the channel; dropping the channel silences it.
// Which of start, pause and resume is due is the player's to decide: the channel
// keeps no state of its own.
class TChannel {
 public:
  // Cues the sound, silent until Start.
  explicit TChannel(TSound sound) : Cued(std::move(sound)) {}

  // Plays the sound, which has not sounded yet, once, from its beginning.
  void Start();
  // Stops the sound where it is: no more of it goes out from the return on.
  void Pause();
  // Continues a paused sound exactly where it stopped.
  void Resume();

  const TSound& Sound() const { return Cued; }

 private:
  TSound Cued;
};
