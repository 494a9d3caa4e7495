// The player: the song that is set, its sound and the play state, behind a
// process-wide facade. The state itself and the audio engine stay inside the
// player's sources; callers see only these operations.
//
// Threads and locks of the player, in the order they are taken (a thread that
// holds one takes only those below it):
//   1. the player's state lock (Playback.cpp), held by the commands on
//      connection threads and, briefly and holding nothing else, by the output
//      keeper's thread (OutputKeeper.h);
//   2. the engine's output state lock (AudioEngine.cpp), the keeper's and
//      start-up's alone, for the output's open, close, pause and rest;
//   3. the pipe output's writing lock (TPipeOutput), when the rooms' pipe is
//      the output: its writer thread holds it to mix and write, a change of
//      what plays to apply the change;
//   4. SDL's audio lock, which SDL's audio thread holds around each mix;
//   5. the deck's lock (AudioEngine.cpp): what the output plays;
//   6. a song decoder's ring lock (TSongDecoder), under which a mix takes PCM.
// Nothing waits for a thread to end while it holds any of them: a dropped
// sound, which joins its decoder thread, is destroyed once the state lock is
// released, and the pipe's writer is joined outside the output state lock.
// The keeper's own lock is taken alone. Threads: the keeper's, each song's
// reader and decoder, the pipe's writer, and SDL's audio thread.
#pragma once

#include <cstdint>

#include "player/Catalogue.h"

class TMusicPlayer {
 public:
  // The play states.
  static constexpr int32_t Cued = 0;
  static constexpr int32_t Playing = 1;
  static constexpr int32_t Paused = 2;

  // Starts the audio engine and reads the catalogue. An engine that cannot
  // start is logged, and the player goes on without sound until its output can
  // be opened: the output keeper (OutputKeeper.h) tries again every few
  // seconds, and reopens an output that goes away later.
  static int32_t Init();
  // Fills SongList from the folder mp3/.
  static int32_t ReadDirectory();
  // The song with that ID, or null.
  static TSong* GetSongFromID(int32_t id);
  // Makes song the current song and cues it, paused at its beginning; the
  // previous song falls silent as the change begins. The file loads without
  // holding up other commands. A song that cannot be loaded is logged and
  // leaves no sound. The song loads whether the output is open or not.
  static int32_t SetSong(TSong* song);
  // Starts or resumes the current song unless it is playing; does nothing
  // while there is no sound and none is to come (no song, or its load failed).
  static int32_t Play();
  // Pauses the current song if it is playing.
  static int32_t Pause();

  // The song last set, or null. Named from the moment its change begins; read
  // without a lock by page writers. Songs live as long as the catalogue, so the
  // pointer stays valid.
  static TSong* CurrentSong();

  // The player as one consistent look, for tests and diagnostics.
  struct TStatus {
    TSong* Song = nullptr;       // CurrentSong
    int32_t PlayState = Cued;    // Cued, Playing or Paused
    bool Loading = false;        // the current song's file is still loading
    double SoundSeconds = -1;    // the length of the loaded sound; negative: no sound
    bool OutputOpen = false;     // the sound output is open
    bool OutputResting = false;  // it is open and rests, since nothing has sounded for a while
  };
  static TStatus Status();
  // Puts the player back to the state Init leaves: no song, no sound, Cued. A
  // load still under way is dropped when it ends. For tests.
  static void Reset();
};
