// The head that opens an answer to an HTTP/1.0 or HTTP/1.1 request. Clients
// that ask in either version expect a status line and refuse bare bytes; a
// simple request (no version) and any other version get the answer bare.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

// How an answer's body is coded. A body that the request's Accept-Encoding
// chose between codings says so (Vary), so that a cache keeps the codings apart.
enum class TBodyCoding {
  Fixed,     // the one form of the answer, whatever the client accepts
  Identity,  // chosen: the client accepts no coding that the answer has
  Gzip,      // chosen: the bytes are gzip
};

class TAnswerHead {
 public:
  // The version the head names: the request's own when it is HTTP/1.0 or
  // HTTP/1.1, so that the answer promises no more than the client asked for;
  // empty when the answer goes out bare.
  static std::string_view VersionFor(std::u16string_view requestVersion) {
    if (requestVersion == u"HTTP/1.0") return "HTTP/1.0";
    if (requestVersion == u"HTTP/1.1") return "HTTP/1.1";
    return {};
  }

  // The head of a 200 answer. With a content length the client knows where the
  // answer ends; without one, the close of the connection ends it. The page's
  // bytes are the low 8 bits of its characters, which windows-1252 shows as
  // browsers always have, whatever their locale's default.
  TAnswerHead(std::string_view version, std::optional<size_t> contentLength,
              TBodyCoding coding = TBodyCoding::Fixed) {
    Append(version);
    Append(" 200 OK\r\nContent-Type: text/html; charset=windows-1252\r\n");
    if (coding == TBodyCoding::Gzip) Append("Content-Encoding: gzip\r\n");
    if (contentLength) {
      Append("Content-Length: ");
      Size = static_cast<size_t>(
          std::to_chars(Buffer.data() + Size, Buffer.data() + Buffer.size(), *contentLength).ptr -
          Buffer.data());
      Append("\r\n");
    }
    if (coding != TBodyCoding::Fixed) Append("Vary: Accept-Encoding\r\n");
    Append("Connection: close\r\n\r\n");
  }

  std::string_view Bytes() const { return {Buffer.data(), Size}; }

 private:
  void Append(std::string_view text) {
    Size += text.copy(Buffer.data() + Size, Buffer.size() - Size);
  }

  // Room for the longest head: the lines and the digits of the largest length.
  static constexpr size_t Capacity = 176;
  static_assert(Capacity >=
                sizeof("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1252\r\n"
                       "Content-Encoding: gzip\r\nContent-Length: \r\nVary: Accept-Encoding\r\n"
                       "Connection: close\r\n\r\n") +
                    std::numeric_limits<size_t>::digits10 + 1);
  std::array<char, Capacity> Buffer;
  size_t Size = 0;
};
