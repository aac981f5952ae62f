// Doubles as machine-readable text: the shortest decimal that reads back as
// the same double, "inf" and "-inf" for the infinities and "nan" for every
// NaN (whatever its sign bit, which the platform sets on 0/0).
//
// Shortest as std::to_chars means it: the fewer characters of plain and
// exponent notation, plain on a tie ("0.001", "1e-04", "-0"); an exponent
// has a sign and at least two digits ("1e+23"); plain notation of a large
// integer gives all its digits ("18446744073709551616").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHORTEST_DOUBLE_MAX = 32;   // enough for any double and a terminator

// Writes the text of value at out (not terminated); returns its length.
size_t shortest_double(double value, char *out);

// Appends the text of value to *text.
void append_shortest_double(std::string *text, double value);

// Appends a count in plain digits.
void append_unsigned(std::string *out, uint64_t value);
