/*
 * Puts a pipe in the place of descriptor 1, keeps a duplicate of the old output for putting it
 * back, and drains the pipe from its read end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "HeldStandardOutputPipe.h"

THeldStandardOutput::TPipe::TPipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Read = TFileDescriptor(ends[0]);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  Saved = TFileDescriptor(::dup(STDOUT_FILENO));
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
}

void THeldStandardOutput::TPipe::ReadAll(std::string& bytes) {
  char buffer[4096];
  // Ends once no write end is open, which takes Restore: until then descriptor 1 is one.
  for (ssize_t n; (n = ::read(Read.Get(), buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

void THeldStandardOutput::TPipe::Restore() {
  ::dup2(Saved.Get(), STDOUT_FILENO);
}
