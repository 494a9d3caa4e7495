/*
 * Pins down the text functions by tables of inputs and exact results: reading and writing
 * integers, lower case, cutting and searching with positions from 1, and the conversions at the
 * program's edges. Each edge has its own rule for what does not fit: sockets keep the low byte,
 * the console gets a replacement character, and file names keep bytes that are not UTF-8 as lone
 * surrogates. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "text/Text.h"

namespace {

struct TIntCase {
  const char16_t* Text;
  int32_t Value;
};

TEST(IntegerRule, ReadsSignsBasesAndStopsAtTheFirstMisfit) {
  // Reading takes the longest fitting start and gives 0 when there is none. Too large a number
  // wraps modulo 2^32: 99999999999 less 23 times 4294967296 is 1215752191.
  const TIntCase cases[] = {
      {u"7", 7},
      {u"+7", 7},
      {u"-7", -7},
      {u"7abc", 7},
      {u"$7", 7},
      {u"$fF", 255},
      {u"-$10", -16},
      {u"%111", 7},
      {u"%102", 2},  // 2 is no binary digit
      {u" 7", 7},
      {u"\t\r\n 42", 42},
      {u"", 0},
      {u"abc", 0},
      {u"+", 0},
      {u"$", 0},
      {u"- 5", 0},  // the sign must touch the digits
      {u"00012", 12},
      {u"2147483647", 2147483647},
      {u"2147483648", INT32_MIN},  // wraps as a 32-bit integer
      {u"4294967297", 1},
      {u"-2147483648", INT32_MIN},
      {u"99999999999", 1215752191},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToInt(c.Text), c.Value) << ToUtf8(c.Text);
}

TEST(IntegerRule, CheckedReadingRefusesNumbersThatWouldWrap) {
  EXPECT_EQ(StrToIntChecked(u"2147483647"), 2147483647);
  EXPECT_EQ(StrToIntChecked(u"-2147483647"), -2147483647);
  EXPECT_EQ(StrToIntChecked(u" +16abc"), 16);
  EXPECT_EQ(StrToIntChecked(u"$7FFFFFFF"), 2147483647);
  EXPECT_EQ(StrToIntChecked(u""), 0);
  EXPECT_EQ(StrToIntChecked(u"2147483648"), std::nullopt);
  // The range is symmetric: this value would fit an int32_t, yet it is refused like its positive
  // counterpart. Text without digits is no such refusal and gives 0.
  EXPECT_EQ(StrToIntChecked(u"-2147483648"), std::nullopt);
  EXPECT_EQ(StrToIntChecked(u"$80000000"), std::nullopt);
  EXPECT_EQ(StrToIntChecked(u"99999999999999999999999"), std::nullopt);
}

TEST(LowerCase, MapsAsciiAndUnicodeFromLatin1Upwards) {
  EXPECT_EQ(LowerCase(u"PLAY Play pLaY 0-9"), u"play play play 0-9");
  EXPECT_EQ(LowerCase(u"ÀÉÖÞ"), u"àéöþ");
  EXPECT_EQ(LowerCase(u"ΣΑΒ ДЖ"), u"σαβ дж");
  EXPECT_EQ(LowerCase(u"\u00B5\u00D7"), u"\u00B5\u00D7");  // no lower case of their own
  EXPECT_EQ(LowerCase(u"\U00010400"), u"\U00010428");      // a pair maps as one character
  EXPECT_EQ(LowerCase(u"a\xDC80z"), u"a\xDC80z");          // a lone surrogate stays
}

// Encodes one code point as UTF-16. U+10400 less 0x10000 is 0x400: its upper bits give 0xD801 and
// its lower ten 0xDC00.
TText Utf16(char32_t code) {
  // The parentheses matter: in braces, the 1 would become a character of its own.
  if (code < 0x10000) return TText(1, static_cast<char16_t>(code));
  code -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (code >> 10)),
          static_cast<char16_t>(0xDC00 + (code & 0x3FF))};
}

// Each character alone, against the Unicode Character Database that the build
// read: the same mapping on every platform and with every library that
// provides it. Surrogates, which stand for no character alone, are left to the
// case above.
TEST(LowerCase, FollowsTheUnicodeCharacterDatabaseForEveryCharacter) {
  constexpr std::pair<char32_t, char32_t> mapped[] = {
#include "UnicodeLowerCase.inc"
  };
  const std::unordered_map<char32_t, char32_t> lower(std::begin(mapped), std::end(mapped));
  // A table cut short would make the expectations themselves wrong, so the test stops here.
  ASSERT_GT(lower.size(), 1400u) << "the database was not read whole";
  int wrong = 0;
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    char32_t expected = code;
    // Below U+00C0 only A to Z may change; an entry of the table for another character there is
    // not looked up.
    if (code >= 0xC0 || (code >= U'A' && code <= U'Z')) {
      auto found = lower.find(code);
      if (found != lower.end()) expected = found->second;
    }
    // Counts every mismatch but reports the first ten, so that a broken mapping does not flood the
    // output.
    if (LowerCase(Utf16(code)) != Utf16(expected) && ++wrong <= 10) {
      ADD_FAILURE() << std::hex << std::uppercase << "U+" << std::setw(4) << std::setfill('0')
                    << static_cast<uint32_t>(code) << " should become U+" << std::setw(4)
                    << static_cast<uint32_t>(expected);
    }
  }
  EXPECT_EQ(wrong, 0) << "characters mapped otherwise";
}

TEST(IntToStr, WritesDecimalWithSign) {
  EXPECT_EQ(IntToStr(0), u"0");
  EXPECT_EQ(IntToStr(80), u"80");
  EXPECT_EQ(IntToStr(-12), u"-12");
  // The smallest value has no positive counterpart in 32 bits, so writing it by negating it first
  // would overflow.
  EXPECT_EQ(IntToStr(INT32_MIN), u"-2147483648");
}

TEST(PositionPrefixRest, CountFromOneAndGiveEmptyOutside) {
  // Pos and Rest fit together: the space is character 6, so Rest from 6 + 1 gives what follows it.
  // Pos gives 0 for no match, which is no valid position.
  EXPECT_EQ(Pos(u" ", u"Host: a"), 6);
  EXPECT_EQ(Pos(u"=", u"abc"), 0);
  EXPECT_EQ(Pos(u"H", u"Host"), 1);
  EXPECT_EQ(Prefix(u"Host: a", 4), u"Host");
  EXPECT_EQ(Prefix(u"abc", 0), u"");
  EXPECT_EQ(Prefix(u"abc", -1), u"");
  EXPECT_EQ(Prefix(u"abc", 9), u"abc");
  EXPECT_EQ(Rest(u"Host: a", 7), u"a");
  EXPECT_EQ(Rest(u"abc", 1), u"abc");
  EXPECT_EQ(Rest(u"abc", 4), u"");
  EXPECT_EQ(Rest(u"abc", 99), u"");
}

TEST(CutAndReplace, KeepEmptyPiecesAndReplaceEveryOccurrence) {
  // There is always one piece more than there are separators: three spaces give four pieces, and
  // the empty text gives one empty piece.
  EXPECT_EQ(Cut(u"GET  /x HTTP/1.1", u" "), (std::vector<TText>{u"GET", u"", u"/x", u"HTTP/1.1"}));
  EXPECT_EQ(Cut(u"", u" "), (std::vector<TText>{u""}));
  EXPECT_EQ(Cut(u" a ", u" "), (std::vector<TText>{u"", u"a", u""}));
  EXPECT_EQ(ReplaceAll(u"a'b''c", u"'", u"\""), u"a\"b\"\"c");
  EXPECT_EQ(ReplaceAll(u"aaa", u"aa", u"b"), u"ba");  // left to right, no overlap
  EXPECT_EQ(ReplaceAll(u"mp3\\a\\b", u"\\", u"/"), u"mp3/a/b");
}

TEST(Edges, SocketBytesAreLatin1AndLowBitsOnTheWayOut) {
  const char bytes[] = {'A', '\xE9', '\xFF', '\0'};
  const char16_t characters[] = {u'A', u'\u00E9', u'\u00FF', u'\0'};
  // Where char is signed, '\xE9' is negative: widened with its sign it would become U+FFE9 instead
  // of U+00E9.
  for (size_t i = 0; i < std::size(bytes); ++i) EXPECT_EQ(FromLatin1(bytes[i]), characters[i]);
  for (size_t i = 0; i < std::size(bytes); ++i) EXPECT_EQ(ToLowByte(characters[i]), bytes[i]);
  EXPECT_EQ(ToLowByte(u'\u65E5'), '\xE5');
  // 0x0127 keeps 0x27, the ASCII apostrophe: a character beyond Latin-1 can leave as a quite
  // different one.
  EXPECT_EQ(ToLowByte(u'\u0127'), '\x27');
}

TEST(Edges, ConsoleIsUtf8WithLoneSurrogatesReplaced) {
  EXPECT_EQ(ToUtf8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(ToUtf8(u"\u65E5\U0001F3B5"), "\xE6\x97\xA5\xF0\x9F\x8E\xB5");
  // EF BF BD is U+FFFD in UTF-8, which has no form for a lone surrogate.
  EXPECT_EQ(ToUtf8(u"a\xDC80"), "a\xEF\xBF\xBD");
}

TEST(Edges, FileNamesRoundTripWhateverTheirBytes) {
  const std::string names[] = {
      "plain.mp3",
      "\xC3\xA9t\xC3\xA9.mp3",           // valid UTF-8
      "\xE6\x97\xA5\xE6\x9C\xAC.mp3",    // CJK
      "\xF0\x9F\x8E\xB5.mp3",            // outside the BMP
      "latin1-\xE9t\xE9.mp3",            // not UTF-8
      "\xC0\xAF overlong",               // overlong form
      "\xED\xA0\x80 encoded surrogate",  // surrogates may not be encoded
      "cut \xE6\x97",                    // sequence cut short
      "\xFF\xFE",
  };
  for (const std::string& name : names) EXPECT_EQ(ToFileName(FromUtf8(name)), name) << name;
  // The round trip would hold for any reversible mapping, so these two fix the mapping itself:
  // valid UTF-8 decodes, and a stray byte becomes 0xDC00 plus its value, here 0xE9 to 0xDCE9.
  EXPECT_EQ(FromUtf8("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(FromUtf8("a\xE9"), u"a\xDCE9");
}

}  // namespace
