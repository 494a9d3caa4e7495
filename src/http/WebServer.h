// The web server: the listening socket, one thread per accepted connection, and
// the reaping of the threads that have finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "http/Limits.h"
#include "http/Session.h"
#include "platform/Lingerer.h"
#include "platform/Log.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

class TWebServerThreadEntry;

using TRequestHandler = std::function<int32_t(TSession&)>;

// How many connections a server holds at once; the defaults (Limits.h) but in
// tests, which fill a server with few connections: the one thing about a
// server that a test sets.
struct TServerBounds {
  int32_t ConnectionThreads = MaxConnectionThreads;
  size_t LingeringConnections = MaxLingeringConnections;
};

// The main loop runs WaitForConnection and Update in turns: the wait sleeps
// until there is work (a connection to accept, a thread that has ended) and
// notes which; the pass does that work.
//
// Threads: the one that owns the server (the main loop; a test) runs every
// member but NewConnection, which each connection thread runs, and reads only
// Func and the lingerer. The lingerer's thread is its own (Lingerer.h).
class TWebServer : public TModule {
 public:
  explicit TWebServer(TServerBounds bounds = {});

  // A server on port (0: a port the system picks), with its handler. It never
  // fails: setting up the socket shows its failures only in the log.
  static std::unique_ptr<TWebServer> Create(int32_t port, TRequestHandler func,
                                            TServerBounds bounds = {});

  // Waits for every connection thread (Kill), so that none outlives the server.
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Sets up the listening socket; its failures, and a server that cannot
  // watch its threads end, show only in the log, and the server then accepts
  // nothing.
  int32_t LocalCreate(int32_t port);

  // Waits at most waitMs until there is work for Update: a connection waiting
  // (while below Bounds.ConnectionThreads) or a connection thread that ended.
  void WaitForConnection(int waitMs);

  // One pass: accepts at most one waiting connection without waiting and
  // starts its thread, then reaps the threads that have ended. It does only
  // what the wait before it found to do; without a wait, it looks for both.
  int32_t Update();

  // Waits for every thread in ThreadList; removes none, and counts none down.
  int32_t Kill();

  bool IsListening() const { return Socket.IsListening(); }
  // The listening socket was made, whether or not its bind and listen worked.
  bool IsSocketOpen() const { return Socket.IsOpen(); }
  // The port the listening socket is bound to.
  int32_t Port() const { return Socket.IsOpen() ? Socket.LocalPort() : 0; }
  // The connection threads started and not yet reaped.
  int32_t ThreadCount() const { return static_cast<int32_t>(ThreadList.size()); }

  // What every connection thread runs, with the entry it was handed.
  static void NewConnection(TWebServerThreadEntry data);

 private:
  bool CanAccept() const;
  void StartThread(TConnectedSocket client);
  void ReapEndedThreads();

  // The thread lines are off by default (LogMask 14): their text is made only
  // when they are on, since the main loop would otherwise make two per
  // connection for nothing.
  static bool IsLoggingThreads();

  const TServerBounds Bounds;
  TListeningSocket Socket;  // not open when it could not be created
  TRequestHandler Func;     // set before the first thread starts, never changed
  // Threads started and not yet reaped, in start order; their count is the
  // server's thread count. Only the owner's thread touches the list: Update
  // changes it, Kill walks it.
  std::list<TThread> ThreadList;
  // Held by Kill while it walks ThreadList. Update changes the list without
  // it, since both run on the owner's thread: the lock never waits, and
  // guards the list against no other thread.
  std::mutex ThreadListMutex;
  // Ends the connections whose answer is still on its way when their close
  // begins, so that their threads end at once. It outlives every connection
  // thread: the destructor waits for them first.
  TLingerer Lingerer;
  // Connection threads notify it as they end; shared with them, since a reaped
  // thread may still be notifying when the server goes.
  std::shared_ptr<TEndSignal> ThreadEnded = std::make_shared<TEndSignal>();

  // What the last wait found for the next pass to do. An accept that finds
  // nothing costs the kernel a socket made and freed again, and a walk of the
  // list costs a look at every thread: a pass woken for one does not do the other.
  struct TWork {
    bool Accept = true;
    bool Reap = true;
  };
  TWork Pending;
};

// What a connection thread receives: the accepted socket, which it owns until
// it hands it on to the connection, and the server.
class TWebServerThreadEntry {
 public:
  TConnectedSocket Socket;
  TWebServer* WebServer = nullptr;  // outlives the thread: its destructor waits for it

  static TWebServerThreadEntry Create(TConnectedSocket socket, TWebServer* server);
};
