/*
 * These helpers build HTML text by appending to a string the caller owns; what is already in it
 * stays, so successive calls write a page from left to right. The money form goes through the
 * fixed-decimal form and so shares its handling of nan.
 */
#include "results/html_text.h"

#include <charconv>
#include <cmath>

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
  // The buffer holds the largest double, 309 digits with sign and point, with up to 89 decimals; a
  // longer request fails here and takes the slower printf route.
  if (result.ec != std::errc()) {
    append_format(out, "%.*f", decimals, value);
    return;
  }
  out->append(buffer, result.ptr);
}

void append_signed_money(std::string *out, double value) {
  if (value > 0) out->push_back('+');
  append_fixed(out, value, 2);
}

void append_count(std::string *out, uint64_t count) {
  std::string digits = std::to_string(count);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: in 16320 that is before index
    // 2, giving 16,320.
    if (i != 0 && (digits.size() - i) % 3 == 0) out->push_back(',');
    out->push_back(digits[i]);
  }
}

void append_run_time(std::string *out, double seconds) {
  if (seconds < 60) {
    append_format(out, "%.2f s", seconds);
  } else {
    double minutes = std::floor(seconds / 60);
    append_format(out, "%.0f min %.0f s", minutes, std::floor(seconds - minutes * 60));
  }
}

void append_breakable(std::string *out, std::string_view name) {
  for (char c : name) {
    out->push_back(c);
    if (c == '_') out->append("<wbr>");
  }
}

std::string_view file_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  // The result points into path's own characters, so it lives no longer than they do.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
