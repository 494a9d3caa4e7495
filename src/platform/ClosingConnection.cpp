// The close of a connection, alike on every system: the steps it takes and
// what it waits for between them.
#include "platform/ClosingConnection.h"

#include "platform/Lingerer.h"

TCloseEnd TConnectedSocket::Close(TClock::time_point deadline, bool answerGivenUp,
                                  TLingerer* lingerer) {
  if (!IsOpen()) return TCloseEnd::NotOpen;
  TClosingConnection closing(std::move(*this), deadline);
  if (answerGivenUp) return closing.GiveUp();
  for (;;) {
    if (std::optional<TCloseEnd> end = closing.Step()) return *end;
    // While the client sends, the next step comes at once.
    if (closing.IsClientSending()) continue;
    if (lingerer && lingerer->Hold(closing)) return TCloseEnd::HandedOn;
    if (std::optional<TCloseEnd> end = closing.Wait()) return *end;
  }
}

std::optional<TCloseEnd> TClosingConnection::Step() {
  TInput input = DropInput();
  if (input == TInput::Failed) return End(TCloseEnd::ClientClosed);
  InputEnded = InputEnded || input == TInput::Ended;
  ClientSending = input == TInput::Dropped;
  // With nothing left unread the close is in order, and the kernel sends the
  // rest on its own. Where the client is still sending, it resets: once the
  // client has acknowledged every byte, that costs it nothing, and lingering
  // would only let it send on.
  if (IsAnswerTaken()) return End(TCloseEnd::Taken);
  if (TClock::now() >= Deadline) return Reset(TCloseEnd::DeadlinePassed);
  return std::nullopt;
}

std::optional<TCloseEnd> TClosingConnection::Wait() {
  if (WaitForInputOrRoom()) return std::nullopt;
  return End(TCloseEnd::ClientClosed);
}

TCloseEnd TClosingConnection::Reset(TCloseEnd end) {
  ResetOnClose();
  return End(end);
}

TCloseEnd TClosingConnection::End(TCloseEnd end) {
  Socket = TConnectedSocket();
  return end;
}
