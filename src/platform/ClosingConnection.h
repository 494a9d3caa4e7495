// A connection on its way to its end, once its answer has been written: the
// one state of a lingering close. The close in the connection's own thread
// steps it until it ends, or until a lingerer takes it over and steps it in
// its sweeps from then on (Lingerer.h).
#pragma once

#include <optional>

#include "platform/Socket.h"

class TClosingConnection {
 public:
  using TClock = TConnectedSocket::TClock;

  // Takes socket over, to end it by deadline at the latest.
  TClosingConnection(TConnectedSocket socket, TClock::time_point deadline)
      : Socket(std::move(socket)), Deadline(deadline) {}

  // One step, which never waits: it drops what the client has sent, and ends
  // the connection in order once the answer is taken, or once the client has
  // gone, and with a reset once the deadline has passed. The end, if it came.
  std::optional<TCloseEnd> Step();

  // Sleeps until the next step may find more: the client sends, or the kernel
  // has sent every byte, or the deadline comes. The end, when the wait found
  // the connection over (the client reset it, or it failed).
  std::optional<TCloseEnd> Wait();

  // The last step dropped bytes from the client: the next step comes at once,
  // rather than after a wait or a hand-over.
  bool IsClientSending() const { return ClientSending; }

  // Ends the sending side, as a hand-over does: the client reads the end right
  // after the answer.
  void EndSending() { Socket.EndSending(); }

  // Ends it with a reset at once: the answer was cut short, and an orderly
  // close would pass it off as whole.
  TCloseEnd GiveUp() { return Reset(TCloseEnd::GivenUp); }

  bool IsOpen() const { return Socket.IsOpen(); }

 private:
  // What one look at the client's side found.
  enum class TInput { Nothing, Dropped, Ended, Failed };

  // Per system (linux/Socket.cpp, windows/Socket.cpp).
  TInput DropInput();
  // The answer needs nothing more of the client: the kernel has sent every
  // byte of it, or, while the client still sends, the client has acknowledged
  // every byte.
  bool IsAnswerTaken();
  // False when the connection is over.
  bool WaitForInputOrRoom();
  // Makes the close send a reset.
  void ResetOnClose();

  TCloseEnd Reset(TCloseEnd end);
  TCloseEnd End(TCloseEnd end);

  TConnectedSocket Socket;
  TClock::time_point Deadline;
  bool InputEnded = false;     // the client has ended its side
  bool ClientSending = false;  // the last step dropped bytes from the client
};
