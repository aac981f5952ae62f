#include "common/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A text of `length` characters that shows where a piece went missing.
std::string pattern_text(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(AppendFormat, AppendsToWhatIsThere) {
  std::string out = "balance = ";
  append_format(&out, "%.2f", 1080.1);
  append_format(&out, "; trades = %u\n", 112u);
  EXPECT_EQ(out, "balance = 1080.10; trades = 112\n");
}

TEST(AppendFormat, EmptyFormatAddsNothing) {
  std::string out = "kept";
  append_format(&out, "%s", "");
  EXPECT_EQ(out, "kept");
}

// Every length from short to well past the first buffer the formatting
// tries, onto an empty and a non-empty string, with conversions after the
// long text so that the arguments must be read again in full.
TEST(AppendFormat, TextsOfEveryLengthUpToSeveralHundred) {
  for (const std::string start : {"", "-> "}) {
    for (size_t length = 0; length <= 700; ++length) {
      SCOPED_TRACE("start \"" + start + "\", length " + std::to_string(length));
      std::string text = pattern_text(length);
      std::string out = start;
      append_format(&out, "%s|%d|%.4f", text.c_str(), -7, 0.5);
      EXPECT_EQ(out, start + text + "|-7|0.5000");
    }
  }
}

std::string printed(int precision, double value) {
  char text[512];
  snprintf(text, sizeof text, "%.*f", precision, value);
  return text;
}

double stepped(double value, int units) {
  for (; units > 0; --units) value = std::nextafter(value, INFINITY);
  for (; units < 0; ++units) value = std::nextafter(value, -INFINITY);
  return value;
}

// The values where a memo could go wrong: a few units in the last place
// either side of each midpoint between two decimals and of each decimal,
// of both signs, one memo through them all, so that its slots are taken and
// taken over; then values printf alone prints, and values at random.
TEST(FixedTextMemo, GivesWhatPrintfGivesAroundEveryMidpoint) {
  for (int precision : {0, 2, 5, 15}) {
    SCOPED_TRACE(precision);
    FixedTextMemo memo = fixed_text_memo(precision);
    const double scale = std::pow(10.0, precision);
    std::vector<double> values;
    for (int64_t decimal = 0; decimal < 5000; ++decimal) {
      for (double at : {(static_cast<double>(2 * decimal) - 1.0) / (2.0 * scale),
                        static_cast<double>(decimal) / scale}) {
        for (int units = -4; units <= 4; ++units) values.push_back(stepped(at, units));
      }
    }
    for (double value : {0.0, 4e15 / scale, stepped(4e15 / scale, -1), 1e300, 5e-324,
                         2.2250738585072014e-308, double{INFINITY}, double{NAN}}) {
      values.push_back(value);
    }
    std::mt19937_64 random(precision);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 50000; ++i) {
      values.push_back(unit(random) * std::pow(10.0, static_cast<int>(random() % 24) - 12));
    }
    size_t wrong = 0;
    for (double magnitude : values) {
      for (double value : {magnitude, -magnitude}) {
        std::string out = "kept ";
        append_fixed_memo(&out, &memo, value);
        if (out != "kept " + printed(precision, value) && ++wrong <= 5) {
          ADD_FAILURE() << std::hexfloat << value << std::defaultfloat << ": " << out;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
