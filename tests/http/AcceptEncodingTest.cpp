#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/AcceptEncoding.h"

namespace {

// Accept-Encoding as HTTP reads it: codings without regard to case, weights
// from 0 to 1 with at most three decimals, "*" for any coding not named, and
// nothing at all from a list that breaks the grammar.
TEST(AcceptEncoding, AcceptsGzipWhereTheListAllowsIt) {
  struct TCase {
    std::u16string Value;
    bool Gzip;
  };
  const std::vector<TCase> cases = {
      // What clients send.
      {u"gzip, deflate, br, zstd", true},
      {u"gzip, deflate", true},
      {u"identity", false},
      {u"", false},
      // Names and case.
      {u"gzip", true},
      {u"GZIP", true},
      {u"GZip", true},
      {u"x-gzip", true},
      {u"X-GZIP", true},
      {u"deflate, br", false},
      {u"gzipx", false},
      {u"xgzip", false},
      // Weights.
      {u"gzip;q=0", false},
      {u"gzip;q=0.000", false},
      {u"gzip;q=0.001", true},
      {u"gzip;Q=0.5", true},
      {u"gzip ; q=0.5", true},
      {u"gzip;q=1", true},
      {u"gzip;q=1.000", true},
      {u"gzip;q=0.", false},
      {u"gzip;q=1.", true},
      {u"br;q=1, gzip;q=0.2", true},
      // "*" stands for every coding not named.
      {u"*", true},
      {u"*;q=0", false},
      {u"*, gzip;q=0", false},
      {u"gzip;q=0, *", false},
      {u"*;q=0, gzip", true},
      {u"*;q=0, x-gzip;q=0.3", true},
      {u"identity, *;q=0.5", true},
      // Empty elements are allowed and skipped; spaces and tabs around items.
      {u" , gzip ,", true},
      {u",,,", false},
      {u"\tgzip\t", true},
      // A list that breaks the grammar accepts nothing, even where it names gzip.
      {u"gzip deflate", false},
      {u"gzip;q=1.5", false},
      {u"gzip;q=2", false},
      {u"gzip;q=0.5000", false},
      {u"gzip;q=.5", false},
      {u"gzip;q=", false},
      {u"gzip;q", false},
      {u"gzip;level=1", false},
      {u"gzip;q=1;q=1", false},
      {u"gzip;q = 1", false},
      {u"gzip, de\u00e9flate", false},
      {u"gzip, @", false},
      {u"gzip;", false},
      {u";q=1, gzip", false},
      {u"gzip, \"br\"", false},
      {u"gzip/1", false},
  };
  for (const TCase& test : cases) {
    EXPECT_EQ(AcceptsGzip(test.Value), test.Gzip)
        << "'" << std::string(test.Value.begin(), test.Value.end()) << "'";
  }
}

}  // namespace
