// The sound output's life: notices when the output goes away, closes it, and
// opens it again the way start-up opens it, at a bounded pace while that fails.
// A jukebox runs for weeks; its output does not: a sound server restarts, a USB
// card is unplugged and plugged back, an HDMI sink sleeps with its screen, and
// at boot the service may start before the card is ready.
//
// The keeper also lets the open output fall quiet while nothing sounds, and
// rest after a while of it, and runs it again when something sounds: each
// command nudges it, and it looks at the output at once. While the output
// rests the keeper waits for a nudge alone, and nothing of the output wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/Thread.h"

class TOutputKeeper {
 public:
  // The output that the keeper keeps, and what plays through it. The keeper
  // calls these on its own thread, one at a time, holding no lock.
  class TOutput {
   public:
    virtual ~TOutput() = default;
    // Opens the output as start-up does; false when it cannot be had now. May
    // wait on a device or a sound server.
    virtual bool Open() = 0;
    // Closes it, also after it went away, so that the next open starts afresh.
    virtual void Close() = 0;
    // The open output has stopped on its own.
    virtual bool Lost() = 0;
    // Before the close and after an open: what plays through the output learns
    // of it. What plays keeps its place meanwhile, and goes on from there.
    virtual void Closing() = 0;
    virtual void Opened() = 0;
    // Something plays through the open output now.
    virtual bool Sounding() = 0;
    // Nothing plays: the output stops taking sound. It opens that way too.
    virtual void Quieten() = 0;
    // Nothing has played for RestDelay: the output lets go of what it can
    // while it stays open.
    virtual void Rest() = 0;
    // Something plays again: the output runs; false when it cannot (it is
    // then lost, and the keeper closes it and opens it again).
    virtual bool Rouse() = 0;
  };

  // How often an open that failed is tried again, and how soon after a nudge at
  // the earliest: a stream of commands never drives the opens faster.
  static constexpr std::chrono::milliseconds RetryInterval{2000};
  static constexpr std::chrono::milliseconds NudgeInterval{250};
  // How often the open output is looked at while it does not rest.
  static constexpr std::chrono::milliseconds WatchInterval{250};
  // How long the output stays quiet before it rests: a short pause resumes a
  // paused device, and only a longer one costs the device's open.
  static constexpr std::chrono::milliseconds RestDelay{4000};

  // Starts keeping output, which start-up has opened or not (isOpen); it
  // keeps nothing when its thread cannot start (IsKeeping).
  TOutputKeeper(TOutput& output, bool isOpen);
  // Stops keeping it; waits for an open under way.
  ~TOutputKeeper();
  TOutputKeeper(const TOutputKeeper&) = delete;
  bool IsKeeping() const { return Thread.has_value(); }
  TOutputKeeper& operator=(const TOutputKeeper&) = delete;

  // A command came: look at the output now, and try to open it within
  // NudgeInterval if it is closed.
  void Nudge();

 private:
  using TClock = std::chrono::steady_clock;

  // Whether the open output runs, is quiet, or rests.
  enum class TMode { Running, Quiet, Resting };

  void Run();
  // Brings the open output in line with what plays; gives when to look at it
  // next (none: at a nudge), or false when it could not run (it is lost).
  bool Settle(std::optional<TClock::time_point>& next);
  // Each waits for its time or a nudge; false once the keeper stops.
  bool AwaitLook(std::optional<TClock::time_point> next);
  bool AwaitRetry(TClock::time_point tried);

  TOutput& Output;
  // The keeper's thread alone reads and writes these.
  bool IsOpen;
  TMode Mode = TMode::Quiet;
  TClock::time_point QuietSince = TClock::now();
  std::mutex Mutex;
  // A plain condition and flag, not a stop token: the keeper stops as the
  // process exits, and a stop token's callbacks may then first use a static of
  // the C++ library that is made on first use. On Windows its making waits for
  // the C runtime's exit lock, which the exiting thread holds while it waits
  // for the keeper: neither would ever go on.
  std::condition_variable Wake;
  bool Nudged = false;    // guarded by Mutex
  bool Stopping = false;  // guarded by Mutex
  // Last, so that it starts after the members it uses are made; none when it
  // could not start.
  std::optional<TThread> Thread;
};
