/*
 * Converts text between UTF-16, UTF-8 and file-name bytes, and parses, searches, cuts and rebuilds
 * it. The conversions work one code point at a time through shared helpers, which read UTF-16,
 * decode UTF-8 and append in either encoding. Both integer readers run one parser and differ only
 * in how they treat a number that does not fit. Malformed input does not stop a conversion: it is
 * carried along as a lone surrogate or replaced. No state is kept between calls.
 */
#include "text/Text.h"

#include <unicode/uchar.h>

namespace {

bool IsHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The code point that starts at index i, and how many code units it takes.
char32_t CodePointAt(TTextView text, size_t i, size_t& units) {
  char32_t unit = text[i];
  // The length is tested before the next unit is read, so a high surrogate at the very end counts
  // as one unit.
  if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    units = 2;
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  units = 1;
  return unit;
}

void AppendCodePoint(TText& text, char32_t code) {
  // Lone surrogates also take this branch and are stored unchanged, which FromUtf8 and LowerCase
  // rely on.
  if (code < 0x10000) {
    text += static_cast<char16_t>(code);
  } else {
    code -= 0x10000;
    text += static_cast<char16_t>(0xD800 + (code >> 10));
    text += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  }
}

// Surrogates are not filtered here; ToUtf8 relies on NextCodePoint having replaced them.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at i; 0 when the bytes there do not
// form one (overlong forms, encoded surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view bytes, size_t i, char32_t& code) {
  // Where char is signed, a byte from 0x80 up would be negative and fail the comparisons below,
  // hence the cast.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // The bytes C0 80 decode to 0, below the minimum of 0x80 for two bytes, so they are refused.
  // After a refusal code may hold a partial value, which the caller must overwrite.
  if (code < minimum || code > 0x10FFFF || surrogate) return 0;
  return length;
}

// Only called where no surrogate pair starts, so a low surrogate here stands alone.
bool IsEscapedByte(char16_t unit) {
  // The range starts at 0x80 because a byte below that always decodes by itself and is never
  // escaped.
  return unit >= 0xDC80 && unit <= 0xDCFF;
}

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  // Larger than every base in use, so a character that is no digit ends ParseInt's loop by the
  // same test as a digit too large for the base.
  return 99;
}

bool IsBlank(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r');
}

}  // namespace

TText LowerCase(TTextView text) {
  TText result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t units;
    char32_t code = CodePointAt(text, i, units);
    if (code >= U'A' && code <= U'Z') {
      code += U'a' - U'A';
    } else if (code >= 0xC0 && !(units == 1 && (IsHighSurrogate(code) || IsLowSurrogate(code)))) {
      code = static_cast<char32_t>(u_tolower(static_cast<UChar32>(code)));
    }
    AppendCodePoint(result, code);
    // Moves by the units read, not by those written for the mapped character.
    i += units;
  }
  return result;
}

namespace {

// What the integer rule reads from a text: the value wrapped to 32 bits, and
// whether the number itself fits without wrapping.
struct TParsedInt {
  int32_t Value;
  bool Fits;
};

// The sign comes before the base mark: "-$10" gives -16, while "$-10" stops at the minus and gives
// 0.
TParsedInt ParseInt(TTextView text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  uint32_t base = 10;
  if (i < text.size() && text[i] == u'%') {
    base = 2, ++i;
  } else if (i < text.size() && text[i] == u'$') {
    base = 16, ++i;
  }
  constexpr uint64_t Largest = 2147483647;
  uint32_t value = 0;  // unsigned, so that overflow wraps as defined
  uint64_t exact = 0;  // stops growing once it is past Largest
  for (; i < text.size() && static_cast<uint32_t>(DigitValue(text[i])) < base; ++i) {
    uint32_t digit = static_cast<uint32_t>(DigitValue(text[i]));
    value = value * base + digit;
    // At most Largest before the step, exact cannot overflow 64 bits; once past it, it stays
    // there. For "4294967297" value wraps to 1 while exact still shows that the number does not
    // fit.
    if (exact <= Largest) exact = exact * base + digit;
  }
  if (negative) value = 0u - value;
  // The sign plays no part in this test, so "-2147483648" counts as not fitting.
  return {static_cast<int32_t>(value), exact <= Largest};
}

}  // namespace

int32_t StrToInt(TTextView text) {
  return ParseInt(text).Value;
}

std::optional<int32_t> StrToIntChecked(TTextView text) {
  TParsedInt parsed = ParseInt(text);
  if (!parsed.Fits) return std::nullopt;
  return parsed.Value;
}

TText IntToStr(int64_t value) {
  std::string digits = std::to_string(value);
  return TText(digits.begin(), digits.end());
}

int Pos(TTextView needle, TTextView text) {
  size_t at = text.find(needle);
  // An empty needle is found at index 0 and so gives 1.
  return at == TTextView::npos ? 0 : static_cast<int>(at) + 1;
}

TText Prefix(TTextView text, int count) {
  if (count <= 0) return {};
  // substr clamps a count that runs past the end.
  return TText(text.substr(0, static_cast<size_t>(count)));
}

TText Rest(TTextView text, int position) {
  size_t start = position <= 1 ? 0 : static_cast<size_t>(position) - 1;
  // Needed because substr throws when start lies beyond the end.
  if (start >= text.size()) return {};
  return TText(text.substr(start));
}

// The result has at least one piece: empty text gives one empty piece, and "a,,b" cut at "," gives
// "a", "" and "b". The separator must not be empty, since its length is what moves start past a
// match.
std::vector<TText> Cut(TTextView text, TTextView separator) {
  std::vector<TText> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != TTextView::npos;
       start = at + separator.size()) {
    pieces.emplace_back(text.substr(start, at - start));
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

TText ReplaceAll(TTextView text, TTextView from, TTextView to) {
  // An empty from would match at start forever without moving on.
  if (from.empty()) return TText(text);
  TText result;
  result.reserve(text.size());
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != TTextView::npos; start = at + from.size()) {
    // The search resumes after the match in the source, so text put in by to is not searched
    // again.
    result.append(text.substr(start, at - start)).append(to);
  }
  result.append(text.substr(start));
  return result;
}

// i must be below text.size(), as the unit there is read unchecked.
char32_t NextCodePoint(TTextView text, size_t& i) {
  size_t units;
  char32_t code = CodePointAt(text, i, units);
  i += units;
  bool lone = units == 1 && (IsHighSurrogate(code) || IsLowSurrogate(code));
  return lone ? 0xFFFD : code;
}

std::string ToUtf8(TTextView text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf8(out, NextCodePoint(text, i));
  return out;
}

TText FromUtf8(std::string_view bytes) {
  TText text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t code;
    size_t length = DecodeUtf8(bytes, i, code);
    if (length == 0) {
      // Only one byte is escaped, and decoding resumes at the next: E2 82 41 becomes U+DCE2,
      // U+DC82 and "A".
      code = 0xDC00 + static_cast<unsigned char>(bytes[i]);
      length = 1;
    }
    AppendCodePoint(text, code);
    i += length;
  }
  return text;
}

std::string ToFileName(TTextView text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // FromUtf8 never yields a lone high surrogate, so an escaped byte in its text cannot be taken
    // for the second half of a pair.
    if (IsEscapedByte(text[i])) {
      out += static_cast<char>(text[i] - 0xDC00);
      ++i;
      continue;
    }
    size_t units;
    AppendUtf8(out, CodePointAt(text, i, units));
    i += units;
  }
  return out;
}
