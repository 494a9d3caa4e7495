#include "player/AudioDriver.h"

#include <SDL.h>

void KeepAudioDriver() {
  const char* driver = SDL_GetCurrentAudioDriver();
  // Above SDL_AUDIODRIVER too: where it names several drivers, the one that opened.
  if (driver != nullptr) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, driver, SDL_HINT_OVERRIDE);
}
