#include "platform/Process.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <system_error>

namespace {

// The thread's nice value (on Linux, 0 names the calling thread alone).
constexpr int LowNice = 10;

void SayNothing(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool TProcess::EnterExecutableFolder() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) std::filesystem::current_path(executable.parent_path(), error);
  return !error;
}

void TProcess::AllowOpenFiles(uint64_t count) {
  // The hard limit is the administrator's word, so the soft one goes no further.
  const auto wanted = static_cast<rlim_t>(count);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void TProcess::IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

void TProcess::LowerThreadPriority() {
  setpriority(PRIO_PROCESS, 0, LowNice);
}

void TProcess::QuietenSoundLibraries() {
  // The library stays loaded, and with it the silence, also while SDL lets go
  // of it, for the rest of the process: a handle closed at exit would unload
  // it under the output keeper's thread, which runs until the player stops,
  // after this function's statics are gone.
  static void* alsa = nullptr;
  if (alsa != nullptr) return;
  alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (alsa == nullptr) return;
  auto setHandler =
      reinterpret_cast<int (*)(decltype(&SayNothing))>(dlsym(alsa, "snd_lib_error_set_handler"));
  if (setHandler != nullptr) setHandler(SayNothing);
}
