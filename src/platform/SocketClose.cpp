// The close of a connection, alike on every platform: the looks it takes and
// what it waits for between them.
#include "platform/Socket.h"

TCloseEnd TConnectedSocket::Close(TClock::time_point deadline, bool answerGivenUp,
                                  TCloseTaker* taker) {
  if (!IsOpen()) return TCloseEnd::NotOpen;
  if (answerGivenUp) return Reset(TCloseEnd::GivenUp);
  for (TLook look;;) {
    if (std::optional<TCloseEnd> end = Look(deadline, look)) return *end;
    // While the client sends, the next look comes at once.
    if (look.ClientSending) continue;
    if (taker && taker->Hold(*this, deadline, look.InputEnded)) return TCloseEnd::HandedOn;
    if (!WaitForInputOrRoom(deadline, look.InputEnded)) return End(TCloseEnd::ClientClosed);
  }
}

std::optional<TCloseEnd> TConnectedSocket::Look(TClock::time_point deadline, TLook& look) {
  TInput input = DropInput();
  if (input == TInput::Failed) return End(TCloseEnd::ClientClosed);
  look.InputEnded = look.InputEnded || input == TInput::Ended;
  look.ClientSending = input == TInput::Dropped;
  // With nothing left unread the close is in order, and the kernel sends the
  // rest on its own. Where the client is still sending, it resets: once the
  // client has acknowledged every byte, that costs it nothing, and lingering
  // would only let it send on.
  if (IsAnswerTaken(look.ClientSending)) return End(TCloseEnd::Taken);
  if (TClock::now() >= deadline) return Reset(TCloseEnd::DeadlinePassed);
  return std::nullopt;
}
