// Formatted text appended to an in-memory buffer.
//
// Every line the tool writes to standard output is first formatted into a
// std::string with the C printf conversions, so that the rounding of "%.2f",
// "%.4f" and "%.5f" is exactly the C library's, and the buffer can be written
// out in order no matter which thread formatted it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends printf(format, ...) to *out.
void append_format(std::string *out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The texts printf("%.*f", precision, value) gave before, kept by the
// decimal they show, so that values printed again and again, as a table's
// means are, need not be converted each time; every text still comes from
// printf. printf rounds a value's exact binary value to the nearest decimal
// of `precision` places, so every value strictly between the two midpoints
// around a decimal prints as that decimal does, and the text depends on the
// decimal and the value's sign alone. The midpoints are found in double
// arithmetic to within half a unit in the last place. A value within two
// units of one, of 4e15 / 10^precision or more, or not a number goes to
// printf, and its text is not kept. The C library must round to nearest, as
// it does unless a program changes the rounding mode.
constexpr size_t FIXED_TEXT_SLOTS = 1024;

struct FixedTextMemo {
  struct Slot {
    int64_t key = -1;      // 2 * decimal + sign bit, -1 for none
    uint8_t length = 0;
    char text[24];
  };
  int precision = 0;
  double scale = 1.0;      // 10^precision
  Slot slots[FIXED_TEXT_SLOTS];
};

// An empty memo for a precision of 0 to 15 places.
FixedTextMemo fixed_text_memo(int precision);

// Appends the text printf("%.*f", memo->precision, value) gives.
void append_fixed_memo(std::string *out, FixedTextMemo *memo, double value);
