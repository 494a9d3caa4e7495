// The web server: the listening socket, one thread per accepted connection, and
// the reaping of the threads that have finished.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "app/Log.h"
#include "http/Session.h"
#include "http/Socket.h"
#include "http/Thread.h"

class TWebServerThreadEntry;

using TRequestHandler = std::function<int32_t(TSession&)>;

class TWebServer : public TModule {
 public:
  TListeningSocket Socket;  // not open when it could not be created
  TRequestHandler Func;
  // Threads started and not yet reaped, in start order. Touched by the main
  // thread only, except in Kill, which holds ThreadListMutex.
  std::list<std::unique_ptr<TThread>> ThreadList;
  std::mutex ThreadListMutex;
  int32_t ThreadCount = 0;

  // A server on port (0: a port the system picks), with its handler. It never
  // fails: setting up the socket shows its failures only in the log.
  static std::unique_ptr<TWebServer> Create(int32_t port, TRequestHandler func);

  // Waits for every connection thread, so that none outlives the server.
  ~TWebServer();

  int32_t LocalCreate(int32_t port);

  // One pass: accepts at most one waiting connection without waiting, starts its
  // thread, and reaps the threads that have finished. Where WaitForConnection
  // has just seen no connection waiting, the pass does not try to accept.
  int32_t Update();

  // Waits at most waitMs until there is work for Update: a connection waiting
  // (while below MaxConnectionThreads) or a connection thread that ended. So the
  // main loop sleeps between passes without delaying anyone, and does not spin
  // at the cap, when accept runs out of descriptors, or without a listening
  // socket.
  void WaitForConnection(int waitMs);

  // Waits for every thread in ThreadList.
  int32_t Kill();

  // The port the listening socket is bound to.
  int32_t Port() const { return Socket.IsOpen() ? Socket.LocalPort() : 0; }

  // What every connection thread runs, with the entry it was handed.
  static void NewConnection(TWebServerThreadEntry data);

 private:
  bool CanAccept() const;

  // The thread lines are off by default (LogMask 14): their text is made only
  // when they are on, since the main loop would otherwise make two per
  // connection for nothing.
  static bool IsLoggingThreads();

  // Connection threads notify it as they end; shared with them, since a reaped
  // thread may still be notifying when the server goes.
  std::shared_ptr<TEndSignal> ThreadEnded = std::make_shared<TEndSignal>();

  // False when the last WaitForConnection saw the listening socket with no
  // connection waiting; the next Update takes it and sets it back. An accept
  // that finds nothing costs the kernel a socket made and freed again, which
  // a pass woken by an ending thread would otherwise pay each time.
  bool MayHaveConnection = true;
};

// What a connection thread receives: the accepted socket, which it owns until
// it hands it on to the connection, and the server.
class TWebServerThreadEntry {
 public:
  TConnectedSocket Socket;
  TWebServer* WebServer = nullptr;  // outlives the thread: its destructor waits for it

  static TWebServerThreadEntry Create(TConnectedSocket socket, TWebServer* server);
};
