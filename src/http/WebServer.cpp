#include "http/WebServer.h"

#include <utility>

#include "http/Limits.h"

TWebServer::TWebServer(TServerBounds bounds)
    : Bounds(bounds),
      Lingerer(std::chrono::milliseconds(LingerSweepMs), bounds.LingeringConnections) {}

std::unique_ptr<TWebServer> TWebServer::Create(int32_t port, TRequestHandler func,
                                               TServerBounds bounds) {
  auto server = std::make_unique<TWebServer>(bounds);
  server->LocalCreate(port);
  server->Func = std::move(func);
  return server;
}

TWebServer::~TWebServer() {
  Kill();
}

int32_t TWebServer::LocalCreate(int32_t port) {
  // Without the signal no ended thread would be reaped, and the server would
  // stop accepting for good once it had started Bounds.ConnectionThreads: it
  // does not start at all.
  if (!ThreadEnded->IsOpen()) {
    Log(u"<<ERROR>> EndSignal.Create() Failed!", LogError);
    return 0;
  }
  Socket = TListeningSocket::Create();
  if (!Socket.IsOpen()) {
    Log(u"<<ERROR>> Socket.Create() Failed!", LogError);
    return 0;
  }
  Log(u"Socket.Create()", LogInfo);
  if (!Socket.Bind(port)) {
    Log(u"<<ERROR>> Socket.Bind( " + IntToStr(port) + u" ) Failed!", LogError);
    return 0;
  }
  Log(u"Socket.Bind( " + IntToStr(port) + u" )", LogInfo);
  if (Socket.Listen(ListenBacklog)) {
    Log(u"Socket.Listen()", LogInfo);
  } else {
    Log(u"<<ERROR>> Socket.Listen() Failed!", LogError);
  }
  return 0;
}

bool TWebServer::CanAccept() const {
  return Socket.IsListening() && ThreadCount() < Bounds.ConnectionThreads;
}

void TWebServer::WaitForConnection(int waitMs) {
  // An accept that ran out of descriptors leaves the socket readable: watching
  // it would spin, so the wait is for a thread to end, or for the time to pass.
  bool watchSocket = CanAccept() && !Socket.IsAcceptStarved();
  // What the wait did not watch, or could not, the pass looks for itself.
  TListeningSocket::TWake wake = Socket.WaitForConnectionOr(*ThreadEnded, watchSocket, waitMs);
  Pending.Reap = wake.Signalled;
  Pending.Accept = wake.ConnectionWaiting;
}

int32_t TWebServer::Update() {
  TWork work = std::exchange(Pending, TWork{});
  if (work.Accept && CanAccept()) {
    if (TConnectedSocket client = Socket.Accept(0); client.IsOpen()) StartThread(std::move(client));
  }
  if (work.Reap && ThreadEnded->Take()) ReapEndedThreads();
  return 0;
}

void TWebServer::StartThread(TConnectedSocket client) {
  // A thread that cannot start takes its entry, and so the socket, with it.
  auto entry = std::make_shared<TWebServerThreadEntry>(
      TWebServerThreadEntry::Create(std::move(client), this));
  auto thread = TThread::Start([entry] { NewConnection(std::move(*entry)); }, ConnectionStackSize,
                               ThreadEnded);
  if (!thread) {
    Log(u"<<ERROR>> Thread.Create() Failed!", LogError);
    return;
  }
  ThreadList.push_back(std::move(*thread));
  if (IsLoggingThreads()) {
    Log(u"Thread created! (Up to " + IntToStr(ThreadCount()) + u" threads)", LogThread);
  }
}

void TWebServer::ReapEndedThreads() {
  for (auto thread = ThreadList.begin(); thread != ThreadList.end();) {
    if (thread->IsRunning()) {
      ++thread;
      continue;
    }
    thread->Detach();
    thread = ThreadList.erase(thread);
    if (IsLoggingThreads()) {
      Log(u"Thread removed! (down to " + IntToStr(ThreadCount()) + u" threads)", LogThread);
    }
  }
}

bool TWebServer::IsLoggingThreads() {
  return (LogMask.load(std::memory_order_relaxed) & LogThread) != 0;
}

int32_t TWebServer::Kill() {
  std::lock_guard lock(ThreadListMutex);
  for (TThread& thread : ThreadList) thread.Wait();
  return 0;
}

void TWebServer::NewConnection(TWebServerThreadEntry data) {
  TSession session;
  session.Connection = TConnection::Create(std::move(data.Socket));
  session.Connection->Stream.LingerWith(data.WebServer->Lingerer);
  if (session.ReadIncData() != 0) data.WebServer->Func(session);
  session.Connection->Close();
}

TWebServerThreadEntry TWebServerThreadEntry::Create(TConnectedSocket socket, TWebServer* server) {
  return TWebServerThreadEntry{std::move(socket), server};
}
