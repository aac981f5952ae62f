// The bar line format and its parser.
//
// A bar line holds seven comma-separated fields:
//   YYYY.MM.DD,HH:MM,open,high,low,close,volume
// for example "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25". A backslash
// directly before a delimiter stops it from separating fields, and every
// backslash is removed from a field's value. Numbers are read with atoi, atof
// and atol. The parser validates no range (the loader does); it fails a line
// only when its date and time do not convert into an instant.
#pragma once

#include <cstdint>
#include <string>

#include "bars/bar_list.h"

constexpr char FIELD_ESCAPE = '\\';

// Writes field `index` of the `length` bytes at `text` into *result (which is
// empty on entry), with every escape byte removed. A delimiter separates
// fields unless the byte directly before it is the escape byte. Returns 1 when
// the field exists (also when empty), 0 when text is null, length is 0 or the
// text has fewer separating delimiters than `index`; *result is then empty.
// A negative index means field 0.
int extract_field(std::string *result, const char *text, int32_t length, int32_t index,
                  char delimiter, char escape);

// Field `index` of `text` cut at `delimiter`, with backslash as the escape
// byte; an empty string for an empty text or a missing field.
std::string get_field(std::string text, int32_t index, char delimiter);

// Fills the zero-filled *bar from a null-terminated line. Returns 0 on
// success, non-zero when the date and time do not convert into an instant.
// On success tm_wday is the weekday of the UTC date of the bar's instant.
int parse_bar_line(const char *line, Bar *bar);

// atoi of a date or time part minus `offset`, wrapped to int as the C
// conversion of an out-of-range value would be.
inline int part_minus(int value, int offset) {
  return static_cast<int>(static_cast<int64_t>(value) - offset);
}
