// Text pieces of the HTML pages: escaping of text that comes from outside,
// the number forms the pages write, and a file's name out of its path. The
// exact value of a number in a data attribute is written by
// append_shortest_double (common/number_text.h): the shortest form that
// reads back as the same double, or inf, -inf, nan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/number_text.h"

// Appends text with & < > " ' as character references, so that it is safe
// in element content and in a quoted attribute value alike.
void append_escaped(std::string *out, std::string_view text);

// Appends value as printf's "%.*f" with `decimals` digits, or nan.
void append_fixed(std::string *out, double value, int decimals);

// Appends money with two decimals and a "+" before a positive amount.
void append_signed_money(std::string *out, double value);

// Appends a count with thousands separators: 16,320.
void append_count(std::string *out, uint64_t count);

// Appends a duration: "12.34 s" below a minute, else "2 min 5 s".
void append_run_time(std::string *out, double seconds);

// Appends a name with a <wbr> after each underscore, where a narrow table
// header may break it.
void append_breakable(std::string *out, std::string_view name);

// The part of a path after its last '/'.
std::string_view file_name(std::string_view path);
