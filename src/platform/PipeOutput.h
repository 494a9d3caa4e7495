// An output of the jukebox's own: the mix, as raw PCM, written into a named
// pipe that another program reads, such as a Snapcast server that streams it to
// speakers in every room. The environment names the pipe (PathVariable); where
// it does, the engine plays into it in place of SDL's output.
//
// The pipe behaves as a sound card does for the output keeper:
// - it is there only while its reader is: an open that finds no pipe, or
//   something else at the path, fails at once and never makes a file; one that
//   finds a pipe waits a moment for a reader, and fails if none comes; the
//   keeper tries it again later;
// - it is lost when its reader goes away (the reader closed it, or ended),
//   which the writer notices at its next write;
// - its reader sets the pace: the writer keeps the pipe full, mixing the next
//   chunk as soon as the last one went in, so the reader's clock is the
//   music's clock, and a reader that stops reading holds the song where it is;
// - a change of what the mix plays is heard first: what was written and not
//   yet taken by the reader is taken back out of the pipe (see Change), so the
//   reader's next read already holds the change, whatever the pipe holds;
// - while nothing sounds the writer mixes and writes nothing, and sleeps until
//   a change wakes it: the reader finds the pipe empty, which a sound server
//   takes as a quiet source (Snapcast pads it with silence).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TPipeOutput {
 public:
  // Fills the buffer with the next length bytes of the mix; false, leaving it
  // as it was, when nothing sounds: the writer then sleeps until the next
  // Change. Called on the output's own thread while it is open, never at the
  // same time as a Change's function.
  using TMix = std::function<bool(uint8_t* stream, size_t length)>;

  // What a change does with the mix that was written and not yet taken by the
  // reader, or mixed and not yet written.
  enum class TUnheard {
    Drop,  // taken out and dropped: a new song, or none
    Hold,  // taken out and written first once the mix sounds again: a pause
    Keep,  // left where it is: a paused song resumes
  };

  // The environment variable that names the pipe. Unset or empty: none. On
  // Windows there is no such output, and none is ever named.
  static constexpr const char* PathVariable = "TOLVANE_PIPE";
  static std::optional<std::string> PathFromEnvironment();

  // What the pipe holds: the writer runs this far ahead of its reader, and
  // one chunk more, about 0.1 s at 44.1 kHz, 16-bit stereo. Snapcast's server
  // takes 20 ms of sound at a time and pads with silence what is not in the
  // pipe yet, so the pipe must hold several of its reads: the writer may be
  // that late before the rooms hear a gap.
  static constexpr int PipeBytes = 16384;

  // How long an open waits for the pipe's reader: a few times as long as
  // Snapcast's server takes to open its pipe again (100 ms).
  static constexpr std::chrono::milliseconds ReaderWait{300};

  // An output into the pipe at path, closed; each write is chunkBytes of mix,
  // at most PIPE_BUF, so that every write goes in whole. What is taken out of
  // the pipe is whole frames of frameBytes, so that a reader that reads whole
  // frames stays on their boundaries.
  TPipeOutput(std::string path, size_t chunkBytes, size_t frameBytes, TMix mix);
  ~TPipeOutput();
  TPipeOutput(const TPipeOutput&) = delete;
  TPipeOutput& operator=(const TPipeOutput&) = delete;

  // Opens the pipe for writing and starts writing the mix into it; false when
  // the path names no pipe, when no reader holds the pipe within ReaderWait,
  // or when no thread can be started.
  bool Open();
  // Stops writing and closes the pipe, also after it was lost; returns once
  // the mix is no longer called.
  void Close();
  // The open pipe's reader has gone. False while it is closed.
  bool Lost() const;

  // Runs change, which alters what the mix plays and says whether it did, at a
  // moment when the writer neither mixes nor writes; if it did, what was
  // mixed before it and is not yet heard goes as unheard says, and the writer
  // wakes to mix anew. A reader that starts a read once Change has returned
  // finds nothing that was mixed before it, but held bytes once the mix sounds
  // again. Where the pipe cannot be opened for reading, what it holds stays.
  // Any thread; the output may be open or closed.
  void Change(TUnheard unheard, const std::function<bool()>& change);

 private:
  // The pipe, its writer thread and what they share (the system's side).
  struct TPipe;
  std::unique_ptr<TPipe> Pipe;
};
