/*
 * Points the process's standard output handle at the write end of a pipe, keeps the old handle for
 * putting it back, and collects the output from the read end.
 */
#include "HeldStandardOutputPipe.h"

THeldStandardOutput::TPipe::TPipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (CreatePipe(&read, &write, nullptr, 4096)) {
    Read.reset(read);
    Write.reset(write);
  }
  Saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, write);
}

void THeldStandardOutput::TPipe::ReadAll(std::string& bytes) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(Read.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
}

void THeldStandardOutput::TPipe::Restore() {
  SetStdHandle(STD_OUTPUT_HANDLE, Saved);
  // With the last write handle closed, ReadFile fails once the pipe is empty, and ReadAll ends.
  Write.reset();
}
