#include "app/Startup.h"

#include <chrono>

#include "app/Addresses.h"
#include "app/PortHeld.h"
#include "http/WebServer.h"
#include "platform/Console.h"
#include "platform/Fatal.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "player/Playback.h"
#include "player/SongReader.h"
#include "web/RequestHandler.h"

std::unique_ptr<TWebServer> MainServer;

namespace {

constexpr int32_t ServerPort = 80;

// How long the main loop sleeps at most between two passes when nothing
// happens. A connection, and the end of a connection thread, wake it at once;
// the time only bounds how soon an accept that ran out of descriptors is tried
// again. Each pass costs a wakeup, which is all an idle jukebox spends.
constexpr int IdleWaitMs = 1000;

// How long start-up waits at most for the log to write out the banner, and
// the line that says the program's folder could not be entered.
constexpr auto BannerWait = std::chrono::seconds(1);

// The file systems whose shares may hang at once: the player bounds the song
// readers that wait on each (TSongReader::MaxWaitingPerFileSystem), not the
// file systems, which are the music's disk and a share or two; with room.
constexpr uint64_t HungFileSystems = 4;

// What the sound output holds while it is open, or opening again after a loss
// (the old one is closed first): measured, SDL's disk output 1, ALSA on a card
// 2, PulseAudio 9, PipeWire's ALSA plugin 13 and PipeWire itself 29; twice the
// most, for libraries that change.
constexpr uint64_t OutputDescriptors = 64;

}  // namespace

uint64_t DescriptorBudget(const TServerBounds& bounds) {
  // Standard input, output and error; the listening socket and the signal of
  // ended connection threads.
  constexpr uint64_t Own = 3 + 2;
  // A connection thread's socket, and the song it may be loading.
  constexpr uint64_t PerThread = 1 + TSongReader::OpenDescriptors;
  // The current song, and the readers that wait on hung shares.
  constexpr uint64_t Songs = 1 + HungFileSystems * TSongReader::MaxWaitingPerFileSystem;
  return Own + PerThread * static_cast<uint64_t>(bounds.ConnectionThreads) +
         bounds.LingeringConnections + Songs + OutputDescriptors;
}

void StartUp() {
  InstallFatalHandler();
  // Before the first line: finding out how the console takes colours may
  // write to it.
  PrepareConsole(u"Tolvane");
  // A closed standard output must end the process through the failed write,
  // not through a signal; sockets send with MSG_NOSIGNAL anyway.
  TProcess::IgnoreBrokenPipes();
  // The usual soft limit of 1024 open files (systemd's default for services)
  // is below what the server's bounds need.
  TProcess::AllowOpenFiles(DescriptorBudget(TServerBounds{}));
  bool inExecutableFolder = TProcess::EnterExecutableFolder();
  SongList = std::make_unique<TSongList>();
  TModule::LogFunc = TApp::Log;
  TApp::Log(u"Tolvane");
  TApp::Log(u"A jukebox for your browser: play, pause and pick songs from any device.");
  TApp::Log(u"");
  // Logged only now that the log has its sink, and after the banner; the
  // songs are then looked for beside wherever the program was started.
  if (!inExecutableFolder) TModule::Log(u"<<ERROR>> Directory.Change() Failed!", TModule::LogError);
  // The player's libraries may write to standard error as they start (ALSA's
  // notes, SDL's of its disk output), at once: the lines so far go out first,
  // as they always have. A console held at the start holds it BannerWait at
  // most; no command waits yet.
  TApp::WriteOut(std::chrono::steady_clock::now() + BannerWait);
  TMusicPlayer::Init();
  MainServer = TWebServer::Create(ServerPort, MakeRequestHandler(*SongList));
  if (MainServer->IsListening()) {
    AnnounceAddresses();
  } else if (MainServer->IsSocketOpen()) {
    ReportPortHeld(ServerPort);
  }
}

void RunMainLoop() {
  for (;;) {
    MainServer->WaitForConnection(IdleWaitMs);
    MainServer->Update();
  }
}
