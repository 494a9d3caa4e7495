#include "http/SocketStream.h"

#include <algorithm>
#include <vector>

#include "app/StreamError.h"
#include "http/Limits.h"

TSocketStream::TSocketStream(TConnectedSocket& socket, bool autoClose,
                             TClock::time_point readDeadline)
    : Socket(&socket), AutoClose(autoClose), ReadDeadline(readDeadline) {}

void TSocketStream::Break() {
  Broken = true;
  throw TReadError();
}

bool TSocketStream::Fill() {
  if (Broken) Break();
  if (ReadPosition < ReadEnd) return true;
  if (Ended || !Socket) return false;
  bool timedOut = false;
  ReadPosition = 0;
  ReadEnd = Socket->Receive(ReadBuffer.data(), ReadBuffer.size(), ReadDeadline, timedOut);
  if (timedOut) Break();
  Ended = ReadEnd == 0;
  return !Ended;
}

bool TSocketStream::IsConnected() {
  if (!Socket || !Socket->IsOpen()) return false;
  if (ReadPosition < ReadEnd) return true;
  bool nothingYet = false;
  ReadPosition = 0;
  ReadEnd = Socket->Receive(ReadBuffer.data(), ReadBuffer.size(), TClock::now(), nothingYet);
  if (ReadEnd > 0 || nothingYet) return true;
  Ended = true;
  Socket->Close();
  return false;
}

TText TSocketStream::ReadLine() {
  TText line;
  while (Fill()) {
    const char* start = ReadBuffer.data() + ReadPosition;
    const char* end = ReadBuffer.data() + ReadEnd;
    const char* stop = start;
    while (stop != end && *stop != '\n' && *stop != '\0') ++stop;
    for (const char* byte = start; byte != stop; ++byte) {
      if (*byte == '\r') continue;
      if (line.size() == MaxLineLength) Break();
      line += FromLatin1(*byte);
    }
    ReadPosition = static_cast<size_t>(stop - ReadBuffer.data());
    if (stop != end) {
      ++ReadPosition;  // the terminator is consumed, not kept
      break;
    }
  }
  return line;
}

unsigned char TSocketStream::ReadByte() {
  if (!Fill()) throw TReadError();
  return static_cast<unsigned char>(ReadBuffer[ReadPosition++]);
}

bool TSocketStream::SendAll(std::span<std::string_view> pieces) {
  for (;;) {
    while (!pieces.empty() && pieces.front().empty()) pieces = pieces.subspan(1);
    if (pieces.empty()) return true;
    size_t sent = Socket ? Socket->Send(pieces, SendTimeoutMs) : 0;
    if (sent == 0) return false;
    for (; sent > 0; pieces = pieces.subspan(1)) {
      size_t taken = std::min(sent, pieces.front().size());
      pieces.front().remove_prefix(taken);
      sent -= taken;
      if (!pieces.front().empty()) break;
    }
  }
}

bool TSocketStream::SendAll(const char* bytes, size_t size) {
  std::string_view piece(bytes, size);
  return SendAll(std::span(&piece, 1));
}

void TSocketStream::Flush() {
  if (WriteBuffer.empty()) return;
  if (!SendAll(WriteBuffer.data(), WriteBuffer.size())) SendFailed = true;
  WriteBuffer.clear();
}

bool TSocketStream::WriteBytes(std::string_view bytes) {
  if (WriteBuffer.size() + bytes.size() > WriteBufferSize) {
    Flush();
    if (bytes.size() >= WriteBufferSize) {
      if (!SendAll(bytes.data(), bytes.size())) SendFailed = true;
      return !SendFailed;
    }
  }
  WriteBuffer += bytes;
  return !SendFailed;
}

bool TSocketStream::SendBytes(std::initializer_list<std::string_view> pieces) {
  // The queue and the pieces go out together, in one call where the socket
  // has room for them all.
  std::array<std::string_view, MaxSendPieces + 1> batch;
  size_t count = 0;
  if (!WriteBuffer.empty()) batch[count++] = WriteBuffer;
  for (std::string_view piece : pieces) {
    if (count == batch.size()) {
      if (!SendAll(std::span(batch.data(), count))) SendFailed = true;
      count = 0;
    }
    batch[count++] = piece;
  }
  if (count > 0 && !SendAll(std::span(batch.data(), count))) SendFailed = true;
  WriteBuffer.clear();
  return !SendFailed;
}

void TSocketStream::CopyFrom(std::FILE* file, long long count, size_t chunkSize) {
  Flush();
  std::vector<char> chunk(chunkSize);
  while (count > 0) {
    size_t size =
        count < static_cast<long long>(chunkSize) ? static_cast<size_t>(count) : chunkSize;
    // A file that shrank, or a folder, gives less than asked: what came still goes out.
    size_t read = std::fread(chunk.data(), 1, size, file);
    if (read > 0 && !SendAll(chunk.data(), read)) throw TWriteError();
    if (read != size) return;
    count -= static_cast<long long>(size);
  }
}

void TSocketStream::Close() {
  if (!Socket) return;
  Flush();
  if (AutoClose) {
    // Closing over request bytes that were never read would reset the
    // connection, and the client could lose the answer it has not read yet:
    // then the close lingers. Otherwise it ends the connection in order at once.
    if (ReadPosition < ReadEnd || Socket->HasBytesWaiting()) {
      Socket->CloseGracefully();
    } else {
      Socket->Close();
    }
  }
  Socket = nullptr;
}
