#include "common/text_format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void append_format(std::string *out, const char *format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof small) {
    out->append(small, static_cast<size_t>(length));
    return;
  }
  size_t old_size = out->size();
  out->resize(old_size + static_cast<size_t>(length) + 1);
  va_start(args, format);
  vsnprintf(out->data() + old_size, static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  out->resize(old_size + static_cast<size_t>(length));
}

FixedTextMemo fixed_text_memo(int precision) {
  FixedTextMemo memo;
  memo.precision = precision;
  for (int i = 0; i < precision; ++i) memo.scale *= 10.0;
  return memo;
}

namespace {

// Whether printf rounds `magnitude` (not negative) to the decimal
// `decimal` / scale: it lies strictly between the midpoints (2 * decimal -
// 1) / (2 * scale) and (2 * decimal + 1) / (2 * scale), each found to within
// half a unit in the last place, with two units to spare.
bool rounds_to(double magnitude, int64_t decimal, double scale) {
  // Both midpoints are positive and finite, where stepping a double's bits
  // by one steps it by one unit in the last place.
  auto stepped = [](double value, int64_t units) {
    int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits += units;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  };
  const double twice = 2.0 * scale;
  const double above = static_cast<double>(2 * decimal + 1) / twice;
  if (!(magnitude < stepped(above, -2))) return false;
  if (decimal == 0) return true;
  const double below = static_cast<double>(2 * decimal - 1) / twice;
  return magnitude > stepped(below, 2);
}

}  // namespace

void append_fixed_memo(std::string *out, FixedTextMemo *memo, double value) {
  const double magnitude = std::fabs(value);
  // Below 4e15, the decimal and the midpoints' numerators are exact doubles.
  const double scaled = magnitude * memo->scale;
  if (!(scaled < 4e15)) {
    append_format(out, "%.*f", memo->precision, value);
    return;
  }
  const int64_t decimal = static_cast<int64_t>(std::nearbyint(scaled));
  if (!rounds_to(magnitude, decimal, memo->scale)) {
    append_format(out, "%.*f", memo->precision, value);
    return;
  }
  const int64_t key = 2 * decimal + (std::signbit(value) ? 1 : 0);
  FixedTextMemo::Slot &slot = memo->slots[static_cast<size_t>(key) % FIXED_TEXT_SLOTS];
  if (slot.key != key) {
    int length = snprintf(slot.text, sizeof slot.text, "%.*f", memo->precision, value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof slot.text) {
      slot.key = -1;
      append_format(out, "%.*f", memo->precision, value);
      return;
    }
    slot.key = key;
    slot.length = static_cast<uint8_t>(length);
  }
  out->append(slot.text, slot.length);
}
