#include "bars/fast_line_parser.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bars/line_parser.h"
#include "bars/load_rules.h"
#include "bars/local_time.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exact powers of ten, the largest that doubles hold exactly.
constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t LARGEST_EXACT_MANTISSA = uint64_t{1} << 53;

// Copies [begin, end) into a terminated string for the C conversions.
std::string terminated(const char *begin, const char *end) {
  return std::string(begin, static_cast<size_t>(end - begin));
}

// Digits at begin, at most 9 and followed by a non-digit or end, as a value.
// Returns false for any other form.
bool read_plain_digits(const char *begin, const char *end, long *value) {
  const char *p = begin;
  long result = 0;
  while (p < end && is_digit(*p) && p - begin < 9) result = result * 10 + (*p++ - '0');
  if (p == begin || (p < end && is_digit(*p))) return false;
  *value = result;
  return true;
}

// End of the field that starts at begin: the next delimiter or end.
const char *field_end(const char *begin, const char *end, char delimiter) {
  const void *found = memchr(begin, delimiter, static_cast<size_t>(end - begin));
  return found != nullptr ? static_cast<const char *>(found) : end;
}

struct Span {
  const char *begin;
  const char *end;
};

// Cuts [begin, end) at delimiter into count spans; missing ones are empty.
// The last span runs to the next delimiter, like every other.
void cut_fields(const char *begin, const char *end, char delimiter, Span *spans, int count) {
  const char *p = begin;
  int field = 0;
  spans[0].begin = p;
  for (; p < end; ++p) {
    if (*p != delimiter) continue;
    spans[field].end = p;
    if (++field == count) return;
    spans[field].begin = p + 1;
  }
  spans[field].end = end;
  for (++field; field < count; ++field) spans[field] = {end, end};
}

}  // namespace

int read_int(const char *begin, const char *end) {
  long value;
  if (read_plain_digits(begin, end, &value)) return static_cast<int>(value);
  if (begin == end) return 0;
  return atoi(terminated(begin, end).c_str());
}

long read_long(const char *begin, const char *end) {
  long value;
  if (read_plain_digits(begin, end, &value)) return value;
  if (begin == end) return 0;
  return atol(terminated(begin, end).c_str());
}

double read_double(const char *begin, const char *end) {
  // A plain decimal whose digits form an integer below 2^53 and which has at
  // most 22 digits after the point is that integer divided by an exact power
  // of ten: one correctly rounded division, as strtod rounds.
  const char *p = begin;
  uint64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  while (p < end && is_digit(*p) && digits < 19) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    ++digits;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p) && digits < 19) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
      ++digits;
      ++fraction_digits;
    }
  }
  bool plain = digits > 0 && mantissa <= LARGEST_EXACT_MANTISSA && fraction_digits <= 22 &&
               (p == end || !(is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E' ||
                              *p == 'x' || *p == 'X'));
  if (plain) return static_cast<double>(mantissa) / POWERS_OF_TEN[fraction_digits];
  if (begin == end) return 0.0;
  return atof(terminated(begin, end).c_str());
}

namespace {

// 1 to `most` digits at *p, before end, followed by `delimiter`: their value,
// and *p past the delimiter. False for anything else.
inline bool plain_part(const char **p, const char *end, int most, char delimiter, int *value) {
  const char *q = *p;
  const char *stop = end - q > most ? q + most : end;
  int result = 0;
  while (q < stop && is_digit(*q)) result = result * 10 + (*q++ - '0');
  if (q == *p || q == end || *q != delimiter) return false;
  *value = result;
  *p = q + 1;
  return true;
}

// Digits at most; more would not give an integer below 2^53.
constexpr int PLAIN_PRICE_DIGITS = 15;

// A price of 1 to PLAIN_PRICE_DIGITS digits with at most one '.' among them,
// followed by ',': read_double's plain case, the integer of the digits
// divided by an exact power of ten. *p goes past the comma.
inline bool plain_price_bytes(const char **p, const char *end, double *value) {
  const char *q = *p;
  const char *stop = end - q > PLAIN_PRICE_DIGITS + 1 ? q + PLAIN_PRICE_DIGITS + 1 : end;
  uint64_t mantissa = 0;
  while (q < stop && is_digit(*q)) mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
  const char *point = q;
  if (q < stop && *q == '.') {
    ++q;
    while (q < stop && is_digit(*q)) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
    }
  }
  const bool has_point = q > point;
  const long digits = (q - *p) - (has_point ? 1 : 0);
  if (digits < 1 || digits > PLAIN_PRICE_DIGITS || q == end || *q != ',') return false;
  const long fraction_digits = has_point ? q - point - 1 : 0;
  *value = static_cast<double>(mantissa) / POWERS_OF_TEN[fraction_digits];
  *p = q + 1;
  return true;
}

#if defined(__SSE2__)
// Sixteen bytes are told digit or not at once, and eight digits are read as
// one integer: on x86-64, whose SSE2 does the first and whose byte order the
// second assumes. Elsewhere the plain form is read byte by byte.
constexpr bool WORDS_READ = true;
static_assert(std::endian::native == std::endian::little);

// The 16 bytes at p, a bit each (the first lowest): set where the byte is
// not an ASCII digit.
inline unsigned non_digits_of_16(const char *p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i above_zero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(above_zero, _mm_set1_epi8(9)), above_zero);
  return ~static_cast<unsigned>(_mm_movemask_epi8(digits)) & 0xFFFF;
}
#else
constexpr bool WORDS_READ = false;
inline unsigned non_digits_of_16(const char *) { return 0xFFFF; }
#endif

// Where the first set bit of a 16-bit mask is; 16 for none.
inline int first_set(unsigned mask) { return __builtin_ctz(mask | 0x10000); }

inline uint64_t load_word(const char *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

// The value of the first `count` (1 to 8) bytes of a word, all digits: the digits moved to the top of the word, so that the bytes below
// are leading zeros, then combined in pairs, fours and eights.
inline uint64_t digits_value(uint64_t word, int count) {
  uint64_t v = (word & 0x0F0F0F0F0F0F0F0F) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
}

constexpr uint64_t INTEGER_POWERS_OF_TEN[] = {1,      10,      100,      1000,     10000,
                                              100000, 1000000, 10000000, 100000000};

// plain_price_bytes read 16 bytes at a time, each part of the price (before
// and after the point) below eight digits; longer parts, and prices near
// the end, go byte by byte. Parts of eight digits together are read as one
// word of their digits. Inlined, so that the masks are loaded once a line.
__attribute__((always_inline)) inline bool plain_price(const char **p, const char *end,
                                                       double *value) {
  const char *q = *p;
  if (!WORDS_READ || end - q < 16) return plain_price_bytes(p, end, value);
  const unsigned others = non_digits_of_16(q);
  const int whole_digits = first_set(others);
  if (whole_digits >= 8) return plain_price_bytes(p, end, value);
  const uint64_t whole = load_word(q);
  uint64_t mantissa;
  int fraction_digits = 0;
  if (q[whole_digits] != '.') {
    if (whole_digits == 0 || q[whole_digits] != ',') return false;
    mantissa = digits_value(whole, whole_digits);
    q += whole_digits;
  } else {
    // The next byte that is not a digit, past the point.
    const int fraction_end = first_set(others & (others - 1));
    fraction_digits = fraction_end - whole_digits - 1;
    if (fraction_digits >= 8) return plain_price_bytes(p, end, value);
    const int digits = whole_digits + fraction_digits;
    q += fraction_end;
    if (digits == 0 || *q != ',') return false;
    const uint64_t fraction = load_word(*p + whole_digits + 1);
    if (digits <= 8) {
      const uint64_t below_point = whole & ((uint64_t{1} << (8 * whole_digits)) - 1);
      mantissa = digits_value(below_point | fraction << (8 * whole_digits), digits);
    } else {
      mantissa = digits_value(whole, whole_digits) * INTEGER_POWERS_OF_TEN[fraction_digits] +
                 digits_value(fraction, fraction_digits);
    }
  }
  // Below 2^53: converted as a signed integer, the same value.
  *value = static_cast<double>(static_cast<int64_t>(mantissa)) / POWERS_OF_TEN[fraction_digits];
  *p = q + 1;
  return true;
}

// The date and clock of the usual widths, "yyyy.mm.dd,hh:mm,", read at once;
// false for any other text, which plain_part reads.
inline bool usual_date_and_clock(const char *p, const char *end, int parts[5]) {
  constexpr int LENGTH = 17;
  // The bytes of the first 16 that are not digits: 4 and 7 points, 10 a
  // comma, 13 a colon.
  constexpr unsigned MARKS = 1u << 4 | 1u << 7 | 1u << 10 | 1u << 13;
  if (!WORDS_READ || end - p < LENGTH || p[LENGTH - 1] != ',' || non_digits_of_16(p) != MARKS ||
      p[4] != '.' || p[7] != '.' || p[10] != ',' || p[13] != ':') {
    return false;
  }
  const uint64_t first = load_word(p);
  const uint64_t second = load_word(p + 8);
  auto digit = [](uint64_t word, int byte) { return static_cast<int>(word >> (8 * byte) & 15); };
  parts[0] = digit(first, 0) * 1000 + digit(first, 1) * 100 + digit(first, 2) * 10 + digit(first, 3);
  parts[1] = digit(first, 5) * 10 + digit(first, 6);
  parts[2] = digit(second, 0) * 10 + digit(second, 1);
  parts[3] = digit(second, 3) * 10 + digit(second, 4);
  parts[4] = digit(second, 6) * 10 + digit(second, 7);
  return true;
}

}  // namespace

bool read_plain_bar_fields(const char *begin, const char *end, Bar *bar, size_t *length) {
  const char *p = begin;
  int parts[5];   // year, month, day, hour, minute
  if (usual_date_and_clock(p, end, parts)) {
    p += 17;
  } else if (!plain_part(&p, end, 4, '.', &parts[0]) || !plain_part(&p, end, 2, '.', &parts[1]) ||
             !plain_part(&p, end, 2, ',', &parts[2]) || !plain_part(&p, end, 2, ':', &parts[3]) ||
             !plain_part(&p, end, 2, ',', &parts[4])) {
    return false;
  }
  double open, high, low, close;
  if (!plain_price(&p, end, &open) || !plain_price(&p, end, &high) ||
      !plain_price(&p, end, &low) || !plain_price(&p, end, &close)) {
    return false;
  }
  // The volume ends the line: at a line feed, a CR-LF pair (read as a line
  // feed) or the end.
  const char *q = p;
  int volume = 0;
  const int volume_digits = WORDS_READ && end - q >= 16 ? first_set(non_digits_of_16(q)) : 16;
  if (volume_digits <= 8) {
    if (volume_digits > 0) volume = static_cast<int>(digits_value(load_word(q), volume_digits));
    q += volume_digits;
  } else {
    const char *stop = end - q > 9 ? q + 9 : end;
    while (q < stop && is_digit(*q)) volume = volume * 10 + (*q++ - '0');
  }
  if (q == p) return false;
  size_t read_length;   // as the line is read, a CR-LF pair one character
  size_t bytes;
  if (q == end) {
    read_length = bytes = static_cast<size_t>(q - begin);
  } else if (*q == '\n') {
    read_length = bytes = static_cast<size_t>(q + 1 - begin);
  } else if (*q == '\r' && end - q >= 2 && q[1] == '\n') {
    read_length = static_cast<size_t>(q + 1 - begin);
    bytes = read_length + 1;
  } else {
    return false;
  }
  // A longer line is read in pieces, each a line of its own.
  if (read_length > static_cast<size_t>(LINE_BUFFER_SIZE - 1)) return false;
  bar->time.tm_year = part_minus(parts[0], 1900);
  bar->time.tm_mon = part_minus(parts[1], 1);
  bar->time.tm_mday = parts[2];
  bar->time.tm_hour = parts[3];
  bar->time.tm_min = parts[4];
  bar->open = open;
  bar->high = high;
  bar->low = low;
  bar->close = close;
  bar->volume = volume;
  *length = bytes;
  return true;
}

int parse_bar_line_fast(HourMemo *memo, const char *line, Bar *bar) {
  const char *end = line + strlen(line);
  size_t length;
  if (read_plain_bar_fields(line, end, bar, &length) &&
      length == static_cast<size_t>(end - line)) {
    return convert_bar_time(memo, bar);
  }
  // A line with an escape byte goes to the general parser; the others are
  // cut at the commas of their first seven fields.
  if (memchr(line, FIELD_ESCAPE, static_cast<size_t>(end - line)) != nullptr) {
    return parse_bar_line(line, bar);
  }
  Span fields[7], date[3], clock[2];
  const char *p = line;
  for (Span &span : fields) {
    // Each field, field 6 too, runs to the next comma.
    span = {p, field_end(p, end, ',')};
    p = span.end == end ? end : span.end + 1;
  }
  cut_fields(fields[0].begin, fields[0].end, '.', date, 3);
  cut_fields(fields[1].begin, fields[1].end, ':', clock, 2);

  bar->time.tm_year = part_minus(read_int(date[0].begin, date[0].end), 1900);
  bar->time.tm_mon = part_minus(read_int(date[1].begin, date[1].end), 1);
  bar->time.tm_mday = read_int(date[2].begin, date[2].end);
  bar->time.tm_hour = read_int(clock[0].begin, clock[0].end);
  bar->time.tm_min = read_int(clock[1].begin, clock[1].end);
  bar->open = read_double(fields[2].begin, fields[2].end);
  bar->high = read_double(fields[3].begin, fields[3].end);
  bar->low = read_double(fields[4].begin, fields[4].end);
  bar->close = read_double(fields[5].begin, fields[5].end);
  bar->volume = static_cast<int32_t>(read_long(fields[6].begin, fields[6].end));
  return convert_bar_time(memo, bar);
}
