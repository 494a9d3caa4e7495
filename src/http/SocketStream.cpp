#include "http/SocketStream.h"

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
  if (!Socket->WaitReadable(ReadDeadline)) Break();
  ReadPosition = 0;
  ReadEnd = Socket->Receive(ReadBuffer.data(), ReadBuffer.size());
  Ended = ReadEnd == 0;
  return !Ended;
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

bool TSocketStream::SendAll(const char* bytes, size_t size) {
  while (size > 0) {
    size_t sent = Socket ? Socket->Send(bytes, size, SendTimeoutMs) : 0;
    if (sent == 0) return false;
    bytes += sent;
    size -= sent;
  }
  return true;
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
  if (AutoClose) Socket->CloseGracefully();
  Socket = nullptr;
}
