#include "results/html_text.h"

#include <charconv>
#include <cmath>

#include "common/number_text.h"
#include "common/text_format.h"

void append_escaped(std::string *out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&quot;"); break;
      case '\'': out->append("&#39;"); break;
      default: out->push_back(c);
    }
  }
}

void append_shortest(std::string *out, double value) { append_shortest_double(out, value); }

void append_fixed(std::string *out, double value, int decimals) {
  if (std::isnan(value)) {
    out->append("nan");
    return;
  }
  // to_chars with a precision rounds as printf's "%.*f" does, at a fraction
  // of its cost: the page writes a few hundred thousand of these.
  char buffer[400];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    append_format(out, "%.*f", decimals, value);
    return;
  }
  out->append(buffer, result.ptr);
}

void append_count(std::string *out, uint64_t count) {
  std::string digits = std::to_string(count);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out->push_back(',');
    out->push_back(digits[i]);
  }
}
