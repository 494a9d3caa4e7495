// Standard output sent into a pipe that nobody reads until the test says, as
// a console whose text is being selected holds it. The pipe holds little, so
// that a few lines fill it.
#pragma once

#include <memory>
#include <string>

class THeldStandardOutput {
 public:
  // On Windows the log takes standard output's handle at its first line: hold
  // it before the process logs any, and log nothing once released.
  THeldStandardOutput();
  ~THeldStandardOutput();
  THeldStandardOutput(const THeldStandardOutput&) = delete;
  THeldStandardOutput& operator=(const THeldStandardOutput&) = delete;

  struct TReleased {
    bool WrittenOut;    // the log wrote out all it held within HangLimit
    std::string Bytes;  // everything that came through the pipe
  };
  // Reads the pipe from now on, until the log has written out what it holds;
  // then standard output is what it was.
  TReleased Release();

 private:
  struct TPipe;
  std::unique_ptr<TPipe> Pipe;
  bool Released = false;
};
