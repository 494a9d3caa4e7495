// SDL keeps data for each thread that calls it (its error text) and frees that
// only for threads it started itself. The player calls SDL on short-lived
// connection threads and on threads of its own, so every such call hands the
// data back before it returns, and every such thread before it ends.
#pragma once

#include <SDL.h>

struct TSdlThreadData {
  TSdlThreadData() = default;
  ~TSdlThreadData() { SDL_TLSCleanup(); }
  TSdlThreadData(const TSdlThreadData&) = delete;
  TSdlThreadData& operator=(const TSdlThreadData&) = delete;
};
