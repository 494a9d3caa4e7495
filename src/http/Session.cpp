/*
 * Reads one request from a connection into two lists of text, then writes its answer through the
 * same stream. ReadIncData reads the head and, for a POST, goes on to the body; the lookups then
 * search those lists from the front. Each sender passes through StartAnswer, which decides from
 * the stored version whether a head goes out first. The head must therefore be read before
 * anything is sent, or the answer goes out bare. The Answer state keeps the head to one and
 * refuses writes after a complete answer.
 */
#include "http/Session.h"

#include <algorithm>
#include <cstdio>

#include "http/AcceptEncoding.h"
#include "http/Limits.h"
#include "platform/FilePath.h"
#include "platform/StdioFile.h"
#include "platform/StreamError.h"

// Stream is built over the member Socket, not the parameter, which has been moved from by then.
// This relies on Socket being declared before Stream; the same order destroys Stream first, while
// its socket still exists.
TConnection::TConnection(TConnectedSocket socket, TSocketStream::TClock::time_point readDeadline,
                         TSocketStream::TClock::duration answerTime)
    : Socket(std::move(socket)), Stream(Socket, true, readDeadline, answerTime) {}

std::unique_ptr<TConnection> TConnection::Create(TConnectedSocket socket) {
  auto deadline = TSocketStream::TClock::now() + std::chrono::milliseconds(RequestDeadlineMs);
  return std::make_unique<TConnection>(std::move(socket), deadline);
}

int32_t TConnection::Close() {
  // The stream goes first because its Close still has to send the queue through the open socket.
  Stream.Close();
  Socket.Close();
  return 0;
}

int32_t TSession::ReadIncData() {
  if (ReadHeader() == 0) return 0;
  // ReadHeader stores the request line's words ahead of the client's header lines, so a client
  // header called "Method" cannot override the real one here.
  if (LowerCase(GetHeader(u"method")) == u"post") return ReadPost();
  return 1;
}

int32_t TSession::ReadHeader() {
  try {
    TSocketStream& stream = Connection->Stream;
    if (!stream.IsConnected()) return 0;
    // Each line may take what the lines before it left of the head's bound.
    size_t headLeft = MaxHeadLength;
    // ReadLine raises when a line exceeds its bound, so line.size() is at most headLeft and the
    // subtraction cannot wrap. Line ends and CRs are not counted.
    auto readLine = [&] {
      TText line = stream.ReadLine(std::min(MaxLineLength, headLeft));
      headLeft -= line.size();
      return line;
    };
    TText requestLine = readLine();
    if (requestLine.empty()) return 0;
    std::vector<TText> words = Cut(requestLine, u" ");
    words.resize(std::max<size_t>(words.size(), 3));  // missing words are empty
    HeaderData.push_back(u"Method: " + words[0]);
    HeaderData.push_back(u"URL: " + words[1]);
    HeaderData.push_back(u"Version: " + words[2]);
    // At the end of the stream ReadLine gives an empty line, so a head that the peer cut short
    // there ends the loop like a blank line and still counts as read.
    for (int i = 0; i < MaxHeaderLines; ++i) {
      TText line = readLine();
      if (line.empty()) break;
      HeaderData.push_back(std::move(line));
    }
    return 1;
  } catch (const TReadError&) {
    return 0;
  }
}

int32_t TSession::ReadPost() {
  try {
    // A length past the body cap, or one that would wrap, makes the request
    // unreadable; zero and negative lengths mean no body.
    std::optional<int32_t> length = StrToIntChecked(GetHeader(u"content-length"));
    if (!length || *length > MaxBodyLength) return 0;
    TText field;
    for (int32_t i = 0; i < *length; ++i) {
      // A body shorter than its stated length raises here and the result is 0, though fields
      // completed before that stay in PostData.
      unsigned char byte = Connection->Stream.ReadByte();
      // Empty fields are dropped: "a=1&&b=2" gives "a=1" and "b=2". The bytes are stored as they
      // came, with no percent-decoding.
      if (byte == '\n' || byte == '\r' || byte == '&') {
        if (!field.empty()) PostData.push_back(std::move(field));
        field.clear();
      } else {
        field += FromLatin1(byte);
      }
    }
    // The last field has no separator after it, so the loop leaves it unstored.
    if (!field.empty()) PostData.push_back(std::move(field));
    return 1;
  } catch (const TReadError&) {
    return 0;
  }
}

TText TSession::GetHeader(TTextView name) const {
  TText wanted = LowerCase(name);
  for (const TText& line : HeaderData) {
    // Positions count from 1. For "Method: GET" the space is at 8, so the name is the first 6
    // characters, without the colon, and the value starts at 9.
    int space = Pos(u" ", line);
    if (LowerCase(Prefix(line, space - 2)) == wanted) return Rest(line, space + 1);
  }
  return {};
}

TText TSession::GetPost(TTextView name) const {
  TText wanted = LowerCase(name);
  for (const TText& field : PostData) {
    int equals = Pos(u"=", field);
    // A field without "=" has no name to compare. For "a=1" the position is 2, which gives the
    // name "a" and the value from 3.
    if (equals == 0) continue;
    if (LowerCase(Prefix(field, equals - 1)) == wanted) return Rest(field, equals + 1);
  }
  return {};
}

bool TSession::AcceptsGzip() const {
  return !TAnswerHead::VersionFor(GetHeader(u"version")).empty() &&
         ::AcceptsGzip(GetHeader(u"accept-encoding"));
}

int32_t TSession::SendFile(const TText& path) {
  // The file is opened before StartAnswer, so a failure leaves the answer unstarted and no head is
  // sent.
  std::optional<TStdioFile> file = TStdioFile::Open(FilePath(path));
  if (!file) return 0;
  // The file may change size while it goes out: the close ends the answer.
  if (!StartAnswer(std::nullopt)) return 0;
  try {
    // The size is taken once, so bytes appended to the file during the copy are not sent.
    Connection->Stream.CopyFrom(file->Get(), static_cast<long long>(file->Size()), FileChunkSize);
  } catch (const TWriteError&) {
    file.reset();
    Connection->Close();
  }
  return 0;
}

int32_t TSession::SendLine(TTextView text) {
  // More lines may follow: the close ends the answer.
  if (!StartAnswer(std::nullopt)) return 0;
  LineBytes.clear();
  AppendWireLine(LineBytes, text);
  // The stream has copied or sent the bytes when this returns, so LineBytes can be reused for the
  // next line.
  Connection->Stream.WriteBytes(LineBytes);
  return 0;
}

int32_t TSession::SendBytes(std::initializer_list<std::string_view> wire, TBodyCoding coding) {
  // The total is needed before the first byte leaves, because the head states it: pieces of 2 and
  // 3 bytes give 5. If SendLine has already opened the answer, StartAnswer ignores it.
  size_t length = 0;
  for (std::string_view piece : wire) length += piece.size();
  if (!StartAnswer(length, coding)) return 0;
  // Set before the send, so that nothing can follow even when the send fails.
  Answer = TAnswer::Ended;
  Connection->Stream.SendBytes(wire);
  return 0;
}

// Only the first call uses contentLength and coding; later calls just report whether writing is
// still allowed. The state becomes Started even when the version calls for no head, so the choice
// is made once.
bool TSession::StartAnswer(std::optional<size_t> contentLength, TBodyCoding coding) {
  if (Answer == TAnswer::Ended) return false;
  if (Answer == TAnswer::NotStarted) {
    Answer = TAnswer::Started;
    std::string_view version = TAnswerHead::VersionFor(GetHeader(u"version"));
    // The head is queued, so it goes out in the same send as the first bytes.
    if (!version.empty()) {
      Connection->Stream.WriteBytes(TAnswerHead(version, contentLength, coding).Bytes());
    }
  }
  return true;
}

void TSession::AppendWireLine(std::string& wire, TTextView text) {
  // Each character becomes exactly one byte, so the room can be made in one step. With 3 bytes in
  // wire and the text "it's", start is 3, wire grows to 7, and CR LF brings it to 9.
  size_t start = wire.size();
  wire.resize(start + text.size());
  std::transform(text.begin(), text.end(), wire.begin() + start,
                 [](char16_t c) { return c == u'\'' ? '"' : ToLowByte(c); });
  wire += "\r\n";
}
