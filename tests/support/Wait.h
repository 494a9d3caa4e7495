// The bounds of every wait in the tests, and the one wait for what gives no
// event to wait for.
#pragma once

#include <chrono>
#include <functional>

// A wait that runs out of this means that something hangs: every wait it bounds
// ends in well under a second, even on a loaded machine.
inline constexpr auto HangLimit = std::chrono::seconds(10);

// The bound of a wait for what takes seconds of its own: seconds of sound to
// be played, or the sound output's retry (every 2 s) to find the output back.
inline constexpr auto SoundLimit = std::chrono::seconds(30);

// Looks at done until it holds, for limit at most; true when it held. Between
// two looks it runs pass, which must wait for the next event itself, or it
// sleeps: 1 ms after the first look, growing to 10 ms, so that what comes at
// once is seen at once and a long wait costs little. For what no event tells:
// a file that grows, a state that another thread or library keeps.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = HangLimit,
               const std::function<void()>& pass = nullptr);
