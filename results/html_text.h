// Text pieces of the HTML report: escaping of text that comes from outside,
// and the number forms the page writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/number_text.h"

// Appends text with & < > " ' as character references, so that it is safe
// in element content and in a quoted attribute value alike.
void append_escaped(std::string *out, std::string_view text);

// Appends the shortest form that reads back as the same double, or inf,
// -inf, nan: the form of every exact value in the page's data attributes.
void append_shortest(std::string *out, double value);

// Appends value as printf's "%.*f" with `decimals` digits, or nan.
void append_fixed(std::string *out, double value, int decimals);

// Appends a count with thousands separators: 16,320.
void append_count(std::string *out, uint64_t count);
