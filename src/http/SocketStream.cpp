/*
 * Buffers both directions of a socket and enforces the time and length bounds on them. Reads draw
 * on ReadBuffer, which Fill refills when it runs empty; writes collect in WriteBuffer until they
 * no longer fit, then leave through SendAll. State links the two sides: a broken read bound also
 * stops sending, while a peer that merely ended its side can still be answered. The first real
 * send fixes the deadline for the whole answer, and Close flushes the queue before it lets go of
 * the socket.
 */
#include "http/SocketStream.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/StreamError.h"

TSocketStream::TSocketStream(TConnectedSocket& socket, bool autoClose,
                             TClock::time_point readDeadline, TClock::duration answerTime)
    : Socket(socket), AutoClose(autoClose), ReadDeadline(readDeadline), AnswerTime(answerTime) {}

void TSocketStream::Break() {
  // Set before the throw, so that later calls to Fill raise too and IsSending turns false.
  State = TState::Broken;
  throw TReadError();
}

bool TSocketStream::Fill() {
  if (State == TState::Broken) Break();
  // Bytes already received are handed out even after the peer has ended its side; only an empty
  // buffer depends on the state.
  if (ReadPosition < ReadEnd) return true;
  if (State != TState::Open) return false;
  bool timedOut = false;
  ReadPosition = 0;
  ReadEnd = Socket.Receive(ReadBuffer.data(), ReadBuffer.size(), ReadDeadline, timedOut);
  // A timeout also gives a count of 0, so it is tested first; otherwise it would pass for a normal
  // end of the stream.
  if (timedOut) Break();
  if (ReadEnd == 0) State = TState::Ended;
  return ReadEnd > 0;
}

bool TSocketStream::IsConnected() {
  if (State == TState::Closed || !Socket.IsOpen()) return false;
  if (ReadPosition < ReadEnd) return true;
  bool nothingYet = false;
  ReadPosition = 0;
  // A deadline of now means look without waiting. Both a silent peer and a gone one give 0 bytes;
  // nothingYet tells them apart.
  ReadEnd = Socket.Receive(ReadBuffer.data(), ReadBuffer.size(), TClock::now(), nothingYet);
  if (ReadEnd > 0 || nothingYet) return true;
  State = TState::Ended;
  Socket.Close();
  return false;
}

TText TSocketStream::ReadLine(size_t maxLength) {
  LineBytes.clear();
  for (bool ended = false; !ended && Fill();) {
    const char* start = ReadBuffer.data() + ReadPosition;
    const char* end = ReadBuffer.data() + ReadEnd;
    const char* stop = std::find_if(start, end, [](char c) { return c == '\n' || c == '\0'; });
    std::remove_copy(start, stop, std::back_inserter(LineBytes), '\r');
    // Checked after each buffer's share, so an endless line can overshoot by one buffer at most
    // before it is refused. With maxLength 10, a line of 10 bytes passes and one of 11 raises.
    if (LineBytes.size() > maxLength) Break();
    ended = stop != end;
    // With "GET\r\nHost" in the buffer, stop is at 4 and reading resumes at 5. Without a
    // terminator the position reaches ReadEnd, and Fill receives the rest of the line.
    ReadPosition = static_cast<size_t>(stop - ReadBuffer.data()) +
                   (ended ? 1 : 0);  // the terminator is dropped
  }
  TText line(LineBytes.size(), u'\0');
  std::transform(LineBytes.begin(), LineBytes.end(), line.begin(),
                 [](char byte) { return FromLatin1(static_cast<unsigned char>(byte)); });
  return line;
}

unsigned char TSocketStream::ReadByte() {
  // Unlike Break, this leaves the state alone, so a request that ended too early can still be
  // answered.
  if (!Fill()) throw TReadError();
  return static_cast<unsigned char>(ReadBuffer[ReadPosition++]);
}

int TSocketStream::SendWaitMs() {
  TClock::time_point now = TClock::now();
  // The maximum time point marks a deadline not yet set; the first send replaces it, and later
  // sends share what is left.
  if (AnswerDeadline == TClock::time_point::max()) AnswerDeadline = now + AnswerTime;
  // Rounding up keeps a remaining fraction of a millisecond from becoming 0, which SendAll takes
  // as time run out.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(AnswerDeadline - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, SendTimeoutMs));
}

bool TSocketStream::SendAll(std::span<std::string_view> pieces) {
  if (!IsSending()) return false;
  for (;;) {
    while (!pieces.empty() && pieces.front().empty()) pieces = pieces.subspan(1);
    // Empty pieces are skipped first, since sending only those would return 0 and look like a
    // failure. Returning before SendWaitMs also means that an empty send does not start the
    // answer's clock.
    if (pieces.empty()) return true;
    int waitMs = SendWaitMs();
    size_t sent = waitMs > 0 ? Socket.Send(pieces, waitMs) : 0;
    if (sent == 0) {
      State = TState::GivenUp;
      return false;
    }
    // Drops what was sent from the front. If 4 bytes of pieces of 3 and 5 went out, the first is
    // removed, the second keeps 4, and the break leaves it in front for the next send.
    for (; sent > 0; pieces = pieces.subspan(1)) {
      size_t taken = std::min(sent, pieces.front().size());
      pieces.front().remove_prefix(taken);
      sent -= taken;
      if (!pieces.front().empty()) break;
    }
  }
}

bool TSocketStream::WriteBytes(std::string_view bytes) {
  // A write that fills the queue exactly is still queued: 65000 bytes waiting plus 536 fit, while
  // 537 go out at once behind the queue.
  if (WriteBuffer.size() + bytes.size() > WriteBufferSize) return SendBytes({bytes});
  if (IsSending()) WriteBuffer += bytes;
  return IsSending();
}

bool TSocketStream::SendBytes(std::initializer_list<std::string_view> pieces) {
  // The queue and the pieces go out together, in one call where the socket
  // has room for them all.
  std::array<std::string_view, MaxSendPieces> batch;
  size_t count = 0;
  if (!WriteBuffer.empty()) batch[count++] = WriteBuffer;
  for (std::string_view piece : pieces) {
    // A full batch goes out and count restarts at 0. After a failed send, later SendAll calls
    // return at once, so their results need no check here.
    if (count == batch.size()) SendAll(std::span(batch.data(), std::exchange(count, 0)));
    batch[count++] = piece;
  }
  SendAll(std::span(batch.data(), count));
  // Cleared only now because the batch held a view of it. After a failure this discards the unsent
  // bytes.
  WriteBuffer.clear();
  return IsSending();
}

void TSocketStream::CopyFrom(std::FILE* file, long long count, size_t chunkSize) {
  // The chunks bypass WriteBuffer, so a queued head has to leave first or the file would overtake
  // it.
  SendBytes({});
  std::vector<char> chunk(chunkSize);
  // For a count of 10000 and chunks of 4096, the reads are 4096, 4096 and 1808. chunkSize must be
  // above zero, or count would never shrink.
  while (count > 0) {
    size_t size =
        count < static_cast<long long>(chunkSize) ? static_cast<size_t>(count) : chunkSize;
    // A file that shrank, or a folder, gives less than asked: what came still goes out.
    size_t read = std::fread(chunk.data(), 1, size, file);
    std::string_view piece(chunk.data(), read);
    if (read > 0 && !SendAll(std::span(&piece, 1))) throw TWriteError();
    if (read != size) return;
    count -= static_cast<long long>(size);
  }
}

void TSocketStream::Close() {
  if (State == TState::Closed) return;
  // Must come before the state changes, since a closed stream sends nothing. A failure in this
  // last send sets GivenUp in time for the test below.
  SendBytes({});
  // Request bytes left in ReadBuffer need nothing: only those still in the
  // kernel would make the close reset the connection, and the close drops them.
  if (AutoClose) Socket.Close(AnswerDeadline, State == TState::GivenUp, Lingerer);
  State = TState::Closed;
}
