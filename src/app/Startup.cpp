#include "app/Startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "app/Fatal.h"
#include "app/Log.h"
#include "http/Limits.h"
#include "http/WebServer.h"
#include "player/Playback.h"
#include "web/RequestHandler.h"

std::unique_ptr<TWebServer> MainServer;

namespace {

constexpr int32_t ServerPort = 80;

// How long the main loop sleeps at most between two passes when nothing
// happens: finished threads are reaped within this time, and a connection wakes
// the loop at once.
constexpr int IdleWaitMs = 100;

// False when the folder of the executable could not be made the working one.
bool EnterExecutableFolder() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) std::filesystem::current_path(executable.parent_path(), error);
  return !error;
}

// Each connection thread holds a socket, and the usual soft limit of 1024 open
// files (systemd's default for services) is below what the thread cap needs;
// the hard limit is the administrator's word, so the soft one goes no further.
void AllowDescriptorsForEveryConnection() {
  constexpr rlim_t Wanted = 2 * MaxConnectionThreads;  // sockets, songs, and room to spare
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= Wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? Wanted : std::min(Wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void StartUp() {
  InstallFatalHandler();
  // A closed standard output must end the process through the failed write,
  // not through a signal; sockets send with MSG_NOSIGNAL anyway.
  std::signal(SIGPIPE, SIG_IGN);
  AllowDescriptorsForEveryConnection();
  bool inExecutableFolder = EnterExecutableFolder();
  SongList = std::make_unique<TSongList>();
  TModule::LogFunc = TApp::Log;
  TApp::Log(u"Tolvane");
  TApp::Log(u"A jukebox for your browser: play, pause and pick songs from any device.");
  TApp::Log(u"");
  // Logged only now that the log has its sink, and after the banner; the
  // songs are then looked for beside wherever the program was started.
  if (!inExecutableFolder) TModule::Log(u"<<ERROR>> Directory.Change() Failed!", TModule::LogError);
  TMusicPlayer::Init();
  MainServer = TWebServer::Create(ServerPort, MakeRequestHandler(*SongList));
}

void RunMainLoop() {
  for (;;) {
    MainServer->WaitForConnection(IdleWaitMs);
    MainServer->Update();
  }
}
