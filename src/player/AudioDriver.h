// Which of SDL's audio drivers the output opens through.
//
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
#pragma once

// Keeps the driver of the output that has just opened for every later open.
// Call it where SDL's audio is started and stopped: SDL's hints have no lock.
void KeepAudioDriver();
