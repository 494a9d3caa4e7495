#include "http/WebServer.h"

#include <poll.h>

#include <cerrno>
#include <utility>

#include "http/Limits.h"

std::unique_ptr<TWebServer> TWebServer::Create(int32_t port, TRequestHandler func) {
  auto server = std::make_unique<TWebServer>();
  server->LocalCreate(port);
  server->Func = std::move(func);
  return server;
}

TWebServer::~TWebServer() { Kill(); }

int32_t TWebServer::LocalCreate(int32_t port) {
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

bool TWebServer::IsLoggingThreads() {
  return (LogMask.load(std::memory_order_relaxed) & LogThread) != 0;
}

bool TWebServer::CanAccept() const {
  return Socket.IsListening() && ThreadCount < MaxConnectionThreads;
}

int32_t TWebServer::Update() {
  bool look = std::exchange(MayHaveConnection, true);
  if (TConnectedSocket client = look && CanAccept() ? Socket.Accept(0) : TConnectedSocket();
      client.IsOpen()) {
    // A thread that cannot start takes its entry, and so the socket, with it.
    auto body = [entry = TWebServerThreadEntry::Create(std::move(client), this)]() mutable {
      NewConnection(std::move(entry));
    };
    if (auto thread = TThread::Start(std::move(body), ConnectionStackSize, ThreadEnded)) {
      ThreadList.push_back(std::move(thread));
      ++ThreadCount;
      if (IsLoggingThreads()) {
        Log(u"Thread created! (Up to " + IntToStr(ThreadCount) + u" threads)", LogThread);
      }
    } else {
      Log(u"<<ERROR>> Thread.Create() Failed!", LogError);
    }
  }
  // Only a thread that has ended can be reaped: with hundreds of idle
  // connections, walking the list on every pass would slow every accept.
  if (!ThreadEnded->TakeNotice()) return 0;
  for (auto handle = ThreadList.begin(); handle != ThreadList.end();) {
    if ((*handle)->IsRunning()) {
      ++handle;
      continue;
    }
    (*handle)->Detach();
    handle = ThreadList.erase(handle);
    --ThreadCount;
    if (IsLoggingThreads()) {
      Log(u"Thread removed! (down to " + IntToStr(ThreadCount) + u" threads)", LogThread);
    }
  }
  return 0;
}

void TWebServer::WaitForConnection(int waitMs) {
  pollfd sources[2] = {{ThreadEnded->Handle(), POLLIN, 0}, {-1, POLLIN, 0}};
  // A starved accept leaves the socket readable: waiting on it would spin, so
  // wait for a thread to end (or the time to pass) and try again.
  if (CanAccept() && !Socket.IsAcceptStarved()) {
    sources[1].fd = Socket.Handle();  // poll ignores a negative descriptor
  }
  int ready;
  do {
    ready = ::poll(sources, 2, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (sources[0].revents & POLLIN)) ThreadEnded->Consume();
  MayHaveConnection = ready < 0 || sources[1].fd < 0 || sources[1].revents != 0;
}

int32_t TWebServer::Kill() {
  std::lock_guard lock(ThreadListMutex);
  for (auto& handle : ThreadList) handle->Wait();
  return 0;
}

void TWebServer::NewConnection(TWebServerThreadEntry data) {
  TSession session;
  session.Connection = TConnection::Create(std::move(data.Socket));
  if (session.ReadIncData() != 0) data.WebServer->Func(session);
  session.Connection->Close();
}

TWebServerThreadEntry TWebServerThreadEntry::Create(TConnectedSocket socket, TWebServer* server) {
  return TWebServerThreadEntry{std::move(socket), server};
}
