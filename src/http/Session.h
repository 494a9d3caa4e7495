// One accepted connection, and the one request read from it and its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/AnswerHead.h"
#include "http/Limits.h"
#include "http/SocketStream.h"
#include "platform/Log.h"
#include "platform/Socket.h"
#include "text/Text.h"

// Chunk size of the file copy in SendFile.
inline constexpr int32_t FileChunkSize = 4096;

class TConnection : public TModule {
 public:
  // Takes socket over; its reads must arrive by readDeadline, and the answer
  // must be out within answerTime of its first send.
  TConnection(TConnectedSocket socket, TSocketStream::TClock::time_point readDeadline,
              TSocketStream::TClock::duration answerTime = std::chrono::milliseconds(AnswerTimeMs));

  TConnectedSocket Socket;
  TSocketStream Stream;  // over Socket, which it closes when it closes

  // A connection whose request must arrive within RequestDeadlineMs from now.
  static std::unique_ptr<TConnection> Create(TConnectedSocket socket);

  // Closes the stream, which sends what is queued and closes the socket; then
  // the socket, which by then does nothing. A second Close does nothing.
  int32_t Close();
};

class TSession : public TModule {
 public:
  // "Method: ", "URL: ", "Version: ", then the header lines: a head that
  // MaxHeadLength bounds.
  std::vector<TText> HeaderData;
  std::vector<TText> PostData;  // the fields of the form body
  std::unique_ptr<TConnection> Connection;

  // 1 when the head, and for a POST the body, was read; else 0.
  int32_t ReadIncData();
  int32_t ReadHeader();
  int32_t ReadPost();

  // The value of the first head line whose name matches, without regard to case.
  TText GetHeader(TTextView name) const;

  // The value of the first form field whose name matches, without regard to case.
  TText GetPost(TTextView name) const;

  // True when the answer may go out as gzip: the request's version is HTTP/1.0
  // or HTTP/1.1, so that its answer has a head to say so, and its
  // Accept-Encoding accepts gzip.
  bool AcceptsGzip() const;

  // The first bytes written open the answer: with a head when the request's
  // version is HTTP/1.0 or HTTP/1.1 (see TAnswerHead), bare otherwise. A
  // request that is answered with no bytes gets none, not even a head.

  // Copies the file's bytes to the connection; nothing when it cannot be opened.
  int32_t SendFile(const TText& path);

  // Writes text, its apostrophes turned into quotation marks, and CR LF.
  int32_t SendLine(TTextView text);

  // Writes the rest of the answer, in bytes that are already in wire form: lines
  // turned into bytes ahead of time by AppendWireLine, so that an answer that
  // does not change is prepared once and sent many times. The pieces go out at
  // once, in order, after what SendLine queued, without being copied. An answer
  // that opens here is known whole, so its head states its length and how the
  // bytes are coded; the session writes nothing after it.
  int32_t SendBytes(std::initializer_list<std::string_view> wire,
                    TBodyCoding coding = TBodyCoding::Fixed);

  // Appends to wire the bytes that SendLine writes for text: each character's
  // low 8 bits, a quotation mark for each apostrophe, then CR LF.
  static void AppendWireLine(std::string& wire, TTextView text);

 private:
  // Opens the answer at the first write, with its head when one is due, which
  // states contentLength when given, and coding. False once the answer has ended.
  bool StartAnswer(std::optional<size_t> contentLength, TBodyCoding coding = TBodyCoding::Fixed);

  enum class TAnswer { NotStarted, Started, Ended };
  TAnswer Answer = TAnswer::NotStarted;
  std::string LineBytes;  // SendLine's line in wire form; kept, so a line costs no allocation
};
