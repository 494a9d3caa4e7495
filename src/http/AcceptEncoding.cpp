#include "http/AcceptEncoding.h"

#include <algorithm>
#include <optional>

namespace {

bool IsTokenChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Compares an ASCII token without regard to case; lower must be lower case.
bool EqualsLower(std::u16string_view token, std::u16string_view lower) {
  return std::equal(
      token.begin(), token.end(), lower.begin(), lower.end(), [](char16_t a, char16_t b) {
        return (a >= u'A' && a <= u'Z' ? static_cast<char16_t>(a - u'A' + u'a') : a) == b;
      });
}

// Reads a comma-separated list of codings, each with an optional weight, in
// the grammar of HTTP's Accept-Encoding.
class TCodingList {
 public:
  explicit TCodingList(std::u16string_view text) : Text(text) {}

  struct TEntry {
    std::u16string_view Coding;
    int Weight = 1000;  // the q-value in thousandths
  };

  // The next entry; nothing at the end of the list, or Malformed set.
  std::optional<TEntry> Next() {
    // Empty elements ("a, , b") are allowed and skipped.
    for (SkipSpace(); Take(u','); SkipSpace()) {
    }
    if (Text.empty()) return std::nullopt;
    TEntry entry{Token()};
    SkipSpace();
    if (Take(u';')) {
      SkipSpace();
      std::optional<int> weight = Weight();
      if (!weight) return Fail();
      entry.Weight = *weight;
      SkipSpace();
    }
    if (entry.Coding.empty() || !(Text.empty() || Take(u','))) return Fail();
    return entry;
  }

  bool Malformed = false;

 private:
  std::optional<TEntry> Fail() {
    Malformed = true;
    return std::nullopt;
  }

  void SkipSpace() {
    while (!Text.empty() && (Text.front() == u' ' || Text.front() == u'\t')) Text.remove_prefix(1);
  }

  bool Take(char16_t c) {
    if (Text.empty() || Text.front() != c) return false;
    Text.remove_prefix(1);
    return true;
  }

  std::u16string_view Token() {
    size_t length = 0;
    while (length < Text.size() && IsTokenChar(Text[length])) ++length;
    std::u16string_view token = Text.substr(0, length);
    Text.remove_prefix(length);
    return token;
  }

  // "q=" and a q-value: "0" or "1", then optionally "." and up to three
  // digits, which after a "1" must be zeros.
  std::optional<int> Weight() {
    if (!EqualsLower(Token(), u"q") || !Take(u'=') || Text.empty()) return std::nullopt;
    const char16_t unit = Text.front();
    if (unit != u'0' && unit != u'1') return std::nullopt;
    Text.remove_prefix(1);
    int weight = unit == u'1' ? 1000 : 0;
    if (!Take(u'.')) return weight;
    for (int scale = 100; scale > 0 && !Text.empty() && IsDigit(Text.front()); scale /= 10) {
      weight += scale * (Text.front() - u'0');
      Text.remove_prefix(1);
    }
    if (weight > 1000) return std::nullopt;
    return weight;
  }

  std::u16string_view Text;
};

}  // namespace

bool AcceptsGzip(std::u16string_view acceptEncoding) {
  // A coding named outright outweighs "*"; of several names for gzip, the
  // highest weight counts.
  std::optional<int> gzip;
  std::optional<int> any;
  TCodingList list(acceptEncoding);
  while (std::optional<TCodingList::TEntry> entry = list.Next()) {
    if (EqualsLower(entry->Coding, u"gzip") || EqualsLower(entry->Coding, u"x-gzip")) {
      gzip = std::max(gzip.value_or(0), entry->Weight);
    } else if (entry->Coding == u"*") {
      any = std::max(any.value_or(0), entry->Weight);
    }
  }
  if (list.Malformed) return false;
  return gzip.value_or(any.value_or(0)) > 0;
}
