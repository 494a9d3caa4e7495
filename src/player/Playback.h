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
  static int32_t Init();
  // Fills SongList from the folder mp3/.
  static int32_t ReadDirectory();
  // The song with that ID, or null.
  static TSong* GetSongFromID(int32_t id);
  // Makes song the current song and cues it, paused at its beginning.
  static int32_t SetSong(TSong* song);
  // Starts or resumes the current channel unless it is playing.
  static int32_t Play();
  // Pauses the current channel if it is playing.
  static int32_t Pause();

  // The song last set, or null. Set first in SetSong and read without a lock by
  // page writers; songs live as long as the catalogue, so the pointer stays valid.
  static inline std::atomic<TSong*> CurrentSong{nullptr};

  // Guards CurrentSound, CurrentChannel and PlayState, and every engine call
  // made on their behalf, so that the three always stay a matching set.
  static inline std::mutex PlayerMutex;
  static inline std::unique_ptr<TSound> CurrentSound;
  static inline std::unique_ptr<TChannel> CurrentChannel;
  static inline int32_t PlayState = Cued;
};
