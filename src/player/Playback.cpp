#include "player/Playback.h"

// Placeholder until the audio engine lands: the catalogue only.
int32_t TMusicPlayer::Init() {
  ReadDirectory();
  return 0;
}

int32_t TMusicPlayer::SetSong(TSong* song) {
  CurrentSong = song;
  return 0;
}

int32_t TMusicPlayer::Play() { return 0; }

int32_t TMusicPlayer::Pause() { return 0; }
