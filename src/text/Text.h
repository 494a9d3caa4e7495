// The text type of the program and the operations on it.
//
// Text is UTF-16 throughout; conversions happen only at the edges: socket bytes
// are Latin-1 (one byte per character, low 8 bits on the way out), the console
// is UTF-8, and file names are bytes decoded losslessly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using TText = std::u16string;
using TTextView = std::u16string_view;

// "A" to "Z" become "a" to "z"; from U+00C0 upwards the Unicode simple
// lower-case mapping applies; every other character stays.
TText LowerCase(TTextView text);

// Whitespace, an optional sign, then "%" and binary digits, "$" and hex digits,
// or decimal digits; stops at the first character that does not fit; no digits
// give 0. The value wraps as a 32-bit signed integer.
int32_t StrToInt(TTextView text);

// The same rule, but none when the number lies outside -2147483647 to
// 2147483647, where StrToInt would wrap.
std::optional<int32_t> StrToIntChecked(TTextView text);

// Decimal digits without leading zeros, "-" in front of a negative value.
TText IntToStr(int64_t value);

// Position of the first occurrence of needle, counted from 1; 0 when absent.
int Pos(TTextView needle, TTextView text);

// The first count characters; empty when count is 0 or less.
TText Prefix(TTextView text, int count);

// The characters from position (counted from 1) to the end; empty beyond the end.
TText Rest(TTextView text, int position);

// Cuts at every occurrence of separator, keeping empty pieces.
std::vector<TText> Cut(TTextView text, TTextView separator);

// Replaces every occurrence of from, left to right.
TText ReplaceAll(TTextView text, TTextView from, TTextView to);

// Socket edge: a byte becomes the character with that code.
inline char16_t FromLatin1(unsigned char byte) {
  return byte;
}

// Socket edge: a character becomes the low 8 bits of its code.
inline char ToLowByte(char16_t c) {
  return static_cast<char>(c & 0xFF);
}

// The character that starts at index i, as one code point (a surrogate pair
// counts as one; a lone surrogate, which stands for no character, as U+FFFD),
// and moves i past it.
char32_t NextCodePoint(TTextView text, size_t& i);

// Console edge. A lone surrogate becomes U+FFFD, so the output is always valid UTF-8.
std::string ToUtf8(TTextView text);

// UTF-8 bytes (literals, file names) into text, losslessly: valid UTF-8 is
// decoded, and every byte b that does not decode becomes the lone surrogate
// U+DC00 + b, so that ToFileName gives back the original bytes exactly.
TText FromUtf8(std::string_view bytes);

// File-name edge: the bytes that FromUtf8 decoded the name from.
std::string ToFileName(TTextView text);
