// Formatted text appended to an in-memory buffer.
//
// Every line the tool writes to standard output is first formatted into a
// std::string with the C printf conversions, so that the rounding of "%.2f",
// "%.4f" and "%.5f" is exactly the C library's, and the buffer can be written
// out in order no matter which thread formatted it.
#pragma once

#include <string>

// Appends printf(format, ...) to *out.
void append_format(std::string *out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
