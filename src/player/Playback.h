// The player: the song that is set, its sound, the channel it waits or plays
// on, and the play state, behind a process-wide facade.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "player/AudioEngine.h"
#include "player/Catalogue.h"

class TMusicPlayer {
 public:
  static constexpr int32_t Cued = 0;
  static constexpr int32_t Playing = 1;
  static constexpr int32_t Paused = 2;

  // Starts the audio engine, reads the catalogue, allocates the empty channel.
  // An engine that cannot start is logged, and the player goes on without sound.
  static int32_t Init();
  // Fills SongList from the folder mp3/.
  static int32_t ReadDirectory();
  // The song with that ID, or null.
  static TSong* GetSongFromID(int32_t id);
  // Makes song the current song and cues it, paused at its beginning. A song
  // that cannot be loaded is logged and leaves no sound; the previous one is
  // silenced either way.
  static int32_t SetSong(TSong* song);
  // Starts or resumes the current channel unless it is playing; does nothing
  // while there is no sound.
  static int32_t Play();
  // Pauses the current channel if it is playing.
  static int32_t Pause();

  // The song last set, or null. Set first in SetSong and read without a lock by
  // page writers; songs live as long as the catalogue, so the pointer stays valid.
  static inline std::atomic<TSong*> CurrentSong{nullptr};

 private:
  // The engine, or none when it could not start. Set once by Init before any
  // connection thread exists, read only afterwards. Declared before the sound and
  // the channel so that it is closed after them at exit.
  static inline std::unique_ptr<TAudioEngine> Engine;

 public:
  // Guards CurrentSong's change in SetSong, CurrentSound, CurrentChannel and
  // PlayState, and every engine call made on their behalf, so that they always
  // stay a matching set.
  static inline std::mutex PlayerMutex;
  // The sound loaded from CurrentSong's file; none before the first SetSong and
  // after a load that failed.
  static inline std::unique_ptr<TSound> CurrentSound;
  // Cued from CurrentSound; the empty channel when there is no sound.
  static inline std::unique_ptr<TChannel> CurrentChannel;
  // Cued, Playing or Paused. Playing only while CurrentChannel has a sound; it
  // stays Playing after the song has ended, which nothing observes.
  static inline int32_t PlayState = Cued;
};
