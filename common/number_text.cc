/*
 * Formats numbers with std::to_chars; the append functions use a stack buffer and the returned
 * length, so nothing needs a terminator.
 */
#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

size_t shortest_double(double value, char *out) {
  // Caught first because std::to_chars may write a NaN's sign, as "-nan".
  if (std::isnan(value)) {
    memcpy(out, "nan", 3);
    return 3;
  }
  return static_cast<size_t>(std::to_chars(out, out + SHORTEST_DOUBLE_MAX, value).ptr - out);
}

void append_shortest_double(std::string *text, double value) {
  char digits[SHORTEST_DOUBLE_MAX];
  text->append(digits, shortest_double(value, digits));
}

void append_unsigned(std::string *out, uint64_t value) {
  // UINT64_MAX takes 20 digits, so the conversion cannot run out of room.
  char digits[24];
  char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, static_cast<size_t>(end - digits));
}
