/*
 * Table-driven tests of the number and escaping helpers. Each case appends to a fresh string and
 * compares the whole result, with SCOPED_TRACE naming the failing row where the table is long. The
 * shortest-double cases also parse the text back, since a value must survive the trip through the
 * page unchanged.
 */
#include "results/html_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

TEST(AppendEscaped, ReplacesTheFiveMarkupCharacters) {
  struct {
    const char *text;
    const char *expected;
  } cases[] = {
      {"", ""},
      {"plain/path_1.csv", "plain/path_1.csv"},
      {"a&b", "a&amp;b"},
      {"<b id=x>.csv", "&lt;b id=x&gt;.csv"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The bracket stands for text already on the page: it must still be there afterwards, which
    // shows that the function appends and does not assign.
    std::string out = "[";
    append_escaped(&out, c.text);
    EXPECT_EQ(out, std::string("[") + c.expected);
  }
}

// The form of every exact value in the pages' data attributes, which the
// browser check reads back.
TEST(AppendShortestDouble, ShortestFormThatReadsBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double value;
    const char *expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-185.20000000000002, "-185.20000000000002"},
      {1e-05, "1e-05"},
      {1e21, "1e+21"},
      {80.09999999999991, "80.09999999999991"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {-nan, "nan"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    append_shortest_double(&out, c.value);
    EXPECT_EQ(out, c.expected);
    // Infinities and NaN are checked by their spelling alone; NaN would fail the comparison below,
    // as it never equals itself.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value);
    }
  }
}

// The negative NaN must lose its sign, while infinity has no special case in append_fixed and
// comes out in the library's spelling.
TEST(AppendFixed, PrintfDigitsAndOneSpellingOfNan) {
  struct {
    double value;
    int decimals;
    const char *expected;
  } cases[] = {
      {0.0003, 4, "0.0003"},
      {-0.0047, 4, "-0.0047"},
      {1080.1, 2, "1080.10"},
      {3.0, 0, "3"},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
      {-std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    append_fixed(&out, c.value, c.decimals);
    EXPECT_EQ(out, c.expected);
  }
}

// The cases sit on both sides of the first separator, 999 and 1000, and go on to a count that
// needs two.
TEST(AppendCount, ThousandsSeparators) {
  struct {
    uint64_t count;
    const char *expected;
  } cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {16320, "16,320"}, {1234567, "1,234,567"},
  };
  for (const auto &c : cases) {
    std::string out;
    append_count(&out, c.count);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
