#include "common/number_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

double from_bits(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

std::string text_of(double value) {
  char digits[SHORTEST_DOUBLE_MAX];
  size_t length = shortest_double(value, digits);
  EXPECT_LT(length, SHORTEST_DOUBLE_MAX) << describe_double(value);
  return std::string(digits, length);
}

// The parts of a number text: its significant digits (leading zeros, and
// the trailing zeros of an integer, left out), the digits after its point,
// and its exponent.
struct TextParts {
  int significant;
  int fraction;
  int exponent;
  bool scientific;
};

TextParts parts_of(const std::string &text) {
  TextParts parts = {0, 0, 0, false};
  size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  if (e != std::string::npos) {
    parts.scientific = true;
    parts.exponent = atoi(text.c_str() + e + 1);
  }
  size_t point = mantissa.find('.');
  if (point != std::string::npos) parts.fraction = static_cast<int>(mantissa.size() - point - 1);
  size_t first = mantissa.find_first_of("123456789");
  if (first == std::string::npos) return parts;
  size_t last = point == std::string::npos ? mantissa.find_last_of("123456789")
                                           : mantissa.size() - 1;
  for (size_t i = first; i <= last; ++i) parts.significant += mantissa[i] != '.';
  return parts;
}

std::string printed(const char *format, int precision, double value) {
  char text[400];
  snprintf(text, sizeof text, format, precision, value);
  return text;
}

// "" when the text of a finite value reads back bit for bit and is the
// shortest that does, as std::to_chars defines it: the fewer characters of
// plain and exponent notation (plain on a tie), exponent notation with the
// fewest significant digits. The candidates tried are the nearest decimals
// of one digit fewer and the other notation's text; away from powers of two
// the nearest decimal of a length is the only one that can read back, at
// them the check is one-sided.
std::string round_trip_fault(double value) {
  std::string text = text_of(value);
  char *end = nullptr;
  double back = strtod(text.c_str(), &end);
  if (*end != '\0') return "\"" + text + "\" is not a whole number text";
  if (bits_of(back) != bits_of(value)) {
    return "\"" + text + "\" reads back as " + describe_double(back);
  }
  TextParts parts = parts_of(text);
  if (parts.significant == 0) return "";
  std::vector<std::string> candidates;
  if (parts.significant > 1) candidates.push_back(printed("%.*e", parts.significant - 2, value));
  if (parts.scientific) {
    int fraction = std::max(0, parts.significant - 1 - parts.exponent);
    candidates.push_back(printed("%.*f", fraction, value));
  } else {
    candidates.push_back(printed("%.*e", parts.significant - 1, value));
    if (parts.fraction > 0) candidates.push_back(printed("%.*f", parts.fraction - 1, value));
  }
  for (const std::string &candidate : candidates) {
    bool plain = candidate.find('e') == std::string::npos;
    bool preferred = candidate.size() < text.size() ||
                     (candidate.size() == text.size() && plain && parts.scientific);
    if (preferred && bits_of(strtod(candidate.c_str(), nullptr)) == bits_of(value)) {
      return "\"" + text + "\" is not the shortest: \"" + candidate + "\" reads back too";
    }
  }
  return "";
}

TEST(ShortestDouble, ExactTextOfKnownValues) {
  struct {
    double value;
    const char *text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {100.0, "100"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.3205, "1.3205"},
      {-1080.1, "-1080.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e16, "1e+16"},
      {1e23, "1e+23"},
      {9007199254740992.0, "9007199254740992"},
      // Plain notation is shorter here, and gives every digit of an integer.
      {123456789012345680.0, "123456789012345680"},
      {18446744073709551616.0, "18446744073709551616"},
      {1.2345678901234568e+25, "1.2345678901234568e+25"},
      {0.001, "0.001"},   // as long as 1e-03: plain on a tie
      {0.0001, "1e-04"},
      {1e-7, "1e-07"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {from_bits(0x000FFFFFFFFFFFFF), "2.225073858507201e-308"},   // largest subnormal
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {from_bits(0x7FF0000000000001), "nan"},   // a signalling NaN's bits
      {from_bits(0xFFF8000000000123), "nan"},   // a negative NaN with a payload
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text_of(c.value), c.text) << describe_double(c.value);
  }
}

// Values where shortest conversions go wrong: powers of two and ten, the
// ends of the subnormal and normal ranges and their neighbours, halfway
// cases, and numbers of 15 to 17 digits.
TEST(ShortestDouble, HardCasesRoundTripBitForBitAndAreShortest) {
  const double cases[] = {
      0.1, 0.2, 0.3, 2.0 / 3.0, 1.5, 0.5, 123.456, 1.0000000000000002, 0.9999999999999999,
      1e15, 1e17, 1e21, 1e22, 1e23, 8.41e21, 5e-310, 1e-300, 1e300, 1.2345e-100,
      9007199254740994.0, 18446744073709551616.0, 9223372036854775808.0,
      std::ldexp(1.0, -1022), std::ldexp(1.0, -1074), std::ldexp(1.0, 1023),
      std::ldexp(1.0, -20), std::ldexp(1.0, 60), std::ldexp(3.0, -1074),
      std::nextafter(DBL_MAX, 0.0), std::nextafter(DBL_MIN, 0.0), std::nextafter(DBL_MIN, 1.0),
      std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), std::nextafter(0.1, 1.0),
      1.7800590868057611e-307, 2.9802322387695312e-08, 4.35679388e-309,
      5.0216813883093446e-308, 9.5e-323, 1.3205000000000001, 1.32049999999999990,
      299792458.0, 6.02214076e23, 1.602176634e-19, 4294967295.0, 4294967296.0,
  };
  for (double value : cases) {
    for (double signed_value : {value, -value}) {
      EXPECT_EQ(round_trip_fault(signed_value), "") << describe_double(signed_value);
    }
  }
}

TEST(ShortestDouble, RandomBitPatternsRoundTripBitForBitAndAreShortest) {
  std::mt19937_64 random(20070102);
  int checked = 0;
  while (checked < 200000) {
    // Every other value from the subnormal and small exponents, where few
    // random patterns fall otherwise.
    uint64_t bits = random();
    if (checked % 2 == 1) bits &= 0x803FFFFFFFFFFFFF;
    double value = from_bits(bits);
    if (!std::isfinite(value)) continue;
    std::string fault = round_trip_fault(value);
    if (!fault.empty()) {
      ADD_FAILURE() << describe_double(value) << ": " << fault;
      return;
    }
    ++checked;
  }
}

TEST(ShortestDouble, AppendsToWhatIsThere) {
  std::string text = "balance=";
  append_shortest_double(&text, 1080.1);
  text += ',';
  append_shortest_double(&text, -0.0);
  text += ',';
  append_shortest_double(&text, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(text, "balance=1080.1,-0,nan");
}

TEST(AppendUnsigned, DigitCountsAndTheLargestValue) {
  struct {
    uint64_t value;
    const char *text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {4294967296u, "4294967296"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const auto &c : cases) {
    std::string out = "n=";
    append_unsigned(&out, c.value);
    EXPECT_EQ(out, std::string("n=") + c.text) << c.value;
  }
}

}  // namespace
