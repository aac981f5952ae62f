// Fuzz target comparing the two line parsers, parse_bar_line and
// parse_bar_line_fast.
//
// Input: the line is the text up to the first NUL byte. The bytes after that
// NUL, when there are any, choose the local time zone: the fast parser's
// memo depends on how the zone's offset behaves within an hour, so the zone is
// fuzzed as well (a fixed list of zones, or a rule string built from the
// bytes). Without a NUL the process's own zone is used.
//
// Checked: both parsers give the same status and the same Bar, member for
// member and prices bit for bit, for the whole text; again with the memo that
// the first fast parse left; and, when the text holds several lines, for each
// line in turn with one memo for all of them, as the loader uses it. The
// number readers of the fast parser are checked against atoi, atol and atof.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bars/fast_line_parser.h"
#include "bars/line_parser.h"

namespace {

// Zones with something unusual within 1970-2038: midnight transitions,
// half-hour and two-hour daylight saving time, negative daylight saving time,
// quarter-hour offsets, skipped days, changes of the standard offset (which
// repeat local times with the same daylight flag). Named
// zones need the system's zone files; without them the C library falls back
// to UTC, which only makes the case weaker.
constexpr const char *ZONES[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "<-03>3<-02>,M10.3.0/0,M2.3.0/0",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<+0545>-5:45",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<+14>-14",
    "<-12>12",
    "Europe/Berlin",
    "Europe/Dublin",
    "Europe/Moscow",
    "Africa/Casablanca",
    "America/Sao_Paulo",
    "America/Havana",
    "America/St_Johns",
    "America/Caracas",
    "Asia/Tehran",
    "Asia/Pyongyang",
    "Australia/Lord_Howe",
    "Pacific/Apia",
    "Pacific/Chatham",
    "Antarctica/Troll",
    "Africa/Tripoli",
};
constexpr size_t ZONE_COUNT = sizeof ZONES / sizeof ZONES[0];

bool process_zone_saved = false;
bool process_zone_set = false;
std::string process_zone;
std::string current_zone = "\x01";  // not a zone: forces the first switch

// Makes zone (or, for null, the process's own zone) the local time zone.
void use_zone(const char *zone) {
  if (!process_zone_saved) {
    const char *value = getenv("TZ");
    process_zone_set = value != nullptr;
    if (value != nullptr) process_zone = value;
    process_zone_saved = true;
  }
  std::string wanted = zone != nullptr ? zone : (process_zone_set ? process_zone : "\x02");
  if (wanted == current_zone) return;
  current_zone = wanted;
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else if (process_zone_set) {
    setenv("TZ", process_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// "[-]h[:mm[:ss]]" for a count of seconds.
std::string clock_text(int seconds) {
  int magnitude = seconds < 0 ? -seconds : seconds;
  char buffer[32];
  int h = magnitude / 3600, m = magnitude / 60 % 60, s = magnitude % 60;
  if (s != 0) {
    snprintf(buffer, sizeof buffer, "%d:%02d:%02d", h, m, s);
  } else if (m != 0) {
    snprintf(buffer, sizeof buffer, "%d:%02d", h, m);
  } else {
    snprintf(buffer, sizeof buffer, "%d", h);
  }
  return std::string(seconds < 0 ? "-" : "") + buffer;
}

// Reads the zone bytes one at a time; 0 past their end.
struct ZoneBytes {
  const uint8_t *data;
  size_t size;
  size_t position;
};

int next_byte(ZoneBytes *bytes) {
  return bytes->position < bytes->size ? bytes->data[bytes->position++] : 0;
}

// A daylight-saving rule: "Mm.w.d", "Jn" or "n", and sometimes "/time". The
// first of a zone's two rules falls in January to May, the second in July to
// November, so that its transitions lie weeks apart, as in every zone in use:
// the fast parser relies on an hour holding at most one transition.
std::string rule_text(ZoneBytes *bytes, bool second) {
  int form = next_byte(bytes);
  int a = next_byte(bytes), b = next_byte(bytes), c = next_byte(bytes);
  char buffer[64];
  switch (form % 3) {
    case 0:
      snprintf(buffer, sizeof buffer, "M%d.%d.%d", (second ? 7 : 1) + a % 5, 1 + b % 5, c % 7);
      break;
    case 1:
      snprintf(buffer, sizeof buffer, "J%d", (second ? 200 : 1) + (a * 256 + b) % 150);
      break;
    default:
      snprintf(buffer, sizeof buffer, "%d", (second ? 199 : 0) + (a * 256 + b) % 150);
      break;
  }
  std::string text = buffer;
  if ((form / 3) % 4 != 0) {
    constexpr int MINUTES[] = {0, 15, 30, 59};
    int hour = (c / 7) % 28 - 2;  // -2 to 25
    int seconds = hour * 3600 + (hour < 0 ? -1 : 1) * MINUTES[(form / 12) % 4] * 60;
    text += '/';
    text += clock_text(seconds);
  }
  return text;
}

// A zone rule string built from the bytes: a standard offset from -14 to +14
// hours in quarter hours (sometimes with seconds), and often daylight saving
// time with an unusual shift, starting in the first or in the second half of
// the year, at an unusual time of the day.
std::string built_zone(ZoneBytes *bytes) {
  int hours = next_byte(bytes) % 29 - 14;
  int detail = next_byte(bytes);
  int magnitude = (detail % 4) * 900 + (detail >= 240 ? 30 : 0);
  int offset = hours * 3600 + (hours < 0 ? -magnitude : magnitude);
  // POSIX offsets count westward.
  std::string text = "<STD>";
  text += clock_text(-offset);
  int dst = next_byte(bytes);
  if (dst % 4 == 0) return text;
  constexpr int SHIFTS[] = {3600, 1800, 7200, -3600, 3630, 60, 2700, 5400};
  text += "<DST>";
  text += clock_text(-(offset + SHIFTS[(dst / 4) % 8]));
  bool southern = dst >= 128;
  for (int rule = 0; rule < 2; ++rule) {
    text += ',';
    text += rule_text(bytes, (rule == 1) != southern);
  }
  return text;
}

void select_zone(const uint8_t *data, size_t size) {
  if (size == 0) {
    use_zone(nullptr);
    return;
  }
  ZoneBytes bytes = {data, size, 0};
  int kind = next_byte(&bytes);
  switch (kind % 4) {
    case 0:
      use_zone(nullptr);
      break;
    case 1:
      use_zone(ZONES[static_cast<size_t>(kind / 4) % ZONE_COUNT]);
      break;
    default:
      use_zone(built_zone(&bytes).c_str());
      break;
  }
}

uint64_t bits_of(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool same_zone_name(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

bool same_bar(const Bar &a, const Bar &b) {
  const struct tm &x = a.time;
  const struct tm &y = b.time;
  return a.next == b.next && x.tm_sec == y.tm_sec && x.tm_min == y.tm_min &&
         x.tm_hour == y.tm_hour && x.tm_mday == y.tm_mday && x.tm_mon == y.tm_mon &&
         x.tm_year == y.tm_year && x.tm_wday == y.tm_wday && x.tm_yday == y.tm_yday &&
         x.tm_isdst == y.tm_isdst && x.tm_gmtoff == y.tm_gmtoff &&
         same_zone_name(x.tm_zone, y.tm_zone) && bits_of(a.open) == bits_of(b.open) &&
         bits_of(a.high) == bits_of(b.high) && bits_of(a.low) == bits_of(b.low) &&
         bits_of(a.close) == bits_of(b.close) && a.volume == b.volume;
}

void print_text(const char *label, const char *text) {
  fprintf(stderr, "%s:", label);
  for (const char *p = text; *p != '\0'; ++p) {
    fprintf(stderr, " %02x", static_cast<unsigned char>(*p));
  }
  fprintf(stderr, "\n");
}

void print_bar(const char *label, int status, const Bar &bar) {
  const struct tm &t = bar.time;
  fprintf(stderr,
          "%s: status %d, sec %d min %d hour %d mday %d mon %d year %d wday %d yday %d "
          "isdst %d gmtoff %ld zone %s, open %a high %a low %a close %a volume %d\n",
          label, status, t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year,
          t.tm_wday, t.tm_yday, t.tm_isdst, t.tm_gmtoff, t.tm_zone != nullptr ? t.tm_zone : "-",
          bar.open, bar.high, bar.low, bar.close, bar.volume);
}

[[noreturn]] void fail(const char *what, const char *line) {
  fprintf(stderr, "line fuzzer: %s\n", what);
  fprintf(stderr, "TZ: %s\n", getenv("TZ") != nullptr ? getenv("TZ") : "(unset)");
  print_text("line", line);
  abort();
}

// Parses line with both parsers (the fast one with *memo) and compares.
void compare_parsers(const char *line, HourMemo *memo, const char *what) {
  Bar reference = {};
  Bar fast = {};
  int reference_status = parse_bar_line(line, &reference);
  int fast_status = parse_bar_line_fast(memo, line, &fast);
  if (reference_status != fast_status || !same_bar(reference, fast)) {
    print_bar("parse_bar_line", reference_status, reference);
    print_bar("parse_bar_line_fast", fast_status, fast);
    fail(what, line);
  }
}

void compare_numbers(const char *text) {
  const char *end = text + strlen(text);
  if (read_int(text, end) != atoi(text)) fail("read_int differs from atoi", text);
  if (read_long(text, end) != atol(text)) fail("read_long differs from atol", text);
  if (bits_of(read_double(text, end)) != bits_of(atof(text))) {
    fail("read_double differs from atof", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
  size_t line_size = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  if (nul != nullptr) {
    select_zone(nul + 1, size - line_size - 1);
  } else {
    select_zone(nullptr, 0);
  }
  std::string text(reinterpret_cast<const char *>(data), line_size);

  compare_numbers(text.c_str());

  HourMemo memo = {};
  compare_parsers(text.c_str(), &memo, "parsers differ");
  compare_parsers(text.c_str(), &memo, "parsers differ with a filled memo");

  // Line by line, one memo for all, as a file is loaded.
  size_t first_line_feed = text.find('\n');
  if (first_line_feed != std::string::npos && first_line_feed + 1 < text.size()) {
    HourMemo file_memo = {};
    size_t start = 0;
    while (start < text.size()) {
      size_t line_feed = text.find('\n', start);
      size_t end = line_feed == std::string::npos ? text.size() : line_feed + 1;
      std::string line = text.substr(start, end - start);
      compare_parsers(line.c_str(), &file_memo, "parsers differ on a line of a sequence");
      start = end;
    }
  }
  return 0;
}
