// The pipe that holds standard output, each platform's own.
#pragma once

#include <string>

#include "HeldStandardOutput.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>
#else
#include "platform/linux/FileDescriptor.h"
#endif

struct THeldStandardOutput::TPipe {
  // Makes the pipe, which holds one page, the least a pipe holds, and makes it
  // standard output.
  TPipe();
  // Appends what comes through the pipe to bytes until its end.
  void ReadAll(std::string& bytes);
  // Makes standard output what it was, which closes the pipe's last write end.
  void Restore();

#ifdef _WIN32
  struct THandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
  };
  using THandle = std::unique_ptr<void, THandleClose>;
  THandle Read;
  THandle Write;
  HANDLE Saved = nullptr;
#else
  TFileDescriptor Read;
  TFileDescriptor Saved;
#endif
};
