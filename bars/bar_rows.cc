/*
 * Turns table rows into a bar list in one pass that stops at the first bad row. Each row's time
 * becomes an instant, which must pass the range and order checks before a bar is allocated and
 * filled. The previous row's instant is carried along, both to check the order and to choose
 * between two readings of a repeated wall-clock time. Rows outside the kept range are dropped
 * without an error.
 */
#include "bars/bar_rows.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bars/local_time.h"

namespace {

// Lets unique_ptr free the partial list, bars included, on every early return.
struct ListFree {
  void operator()(BarList *list) const { free_bar_list(list); }
};

std::string row_error(size_t row, const char *what) {
  return "row " + std::to_string(row) + ": " + what;
}

// Whether the normalised local time of an instant shows these fields.
bool shows(const struct tm &local, const BarRow &row) {
  return local.tm_year + 1900 == row.year && local.tm_mon + 1 == row.month &&
         local.tm_mday == row.day && local.tm_hour == row.hour && local.tm_min == row.minute;
}

// The instant of a wall-clock time: its reading as standard time and as
// summer time, where each shows the same fields again.
bool wall_clock_instant(const BarRow &row, int64_t previous, int64_t *instant) {
  int64_t found[2];
  size_t count = 0;
  for (int dst : {0, 1}) {
    struct tm local = {};
    local.tm_year = row.year - 1900;
    local.tm_mon = row.month - 1;
    local.tm_mday = row.day;
    local.tm_hour = row.hour;
    local.tm_min = row.minute;
    local.tm_isdst = dst;
    int64_t at = convert_local_time(&local);
    // Normalising moves a skipped time to other fields, so comparing them with the row rejects it.
    if (at == LOCAL_TIME_FAILED || !shows(local, row)) continue;
    // Both readings can give one instant, which counts once.
    if (count == 1 && found[0] == at) continue;
    found[count++] = at;
  }
  if (count == 0) return false;
  // With the earlier instant first, two successive rows of 01:30 in a repeated hour get the
  // earlier and then the later one. A third gets the later again and fails the caller's order
  // check.
  if (count == 2 && found[1] < found[0]) std::swap(found[0], found[1]);
  *instant = count == 2 && found[0] <= previous ? found[1] : found[0];
  return true;
}

}  // namespace

BarList *bars_from_rows(const BarRow *rows, size_t count, bool by_instant,
                        const KeptYears &years, std::string *error) {
  std::unique_ptr<BarList, ListFree> list(static_cast<BarList *>(calloc(1, sizeof(BarList))));
  if (list == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  int64_t previous = INT64_MIN;
  for (size_t i = 0; i < count; ++i) {
    const BarRow &row = rows[i];
    if (std::isnan(row.open) || std::isnan(row.high) || std::isnan(row.low) ||
        std::isnan(row.close)) {
      *error = row_error(i, "a price is not a number");
      return nullptr;
    }
    int64_t instant = row.instant;
    if (!by_instant && !wall_clock_instant(row, previous, &instant)) {
      char text[96];
      snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d is no local time of the time zone",
               row.year, row.month, row.day, row.hour, row.minute);
      *error = row_error(i, text);
      return nullptr;
    }
    if (instant < 0 || instant > LATEST_LOCAL_INSTANT) {
      *error = row_error(i, "the time lies outside 1970-01-01 to 2038-01-19 (UTC)");
      return nullptr;
    }
    if (instant <= previous) {
      *error = row_error(i, "the time is not after the row before (rows must be sorted, "
                            "without repeated times)");
      return nullptr;
    }
    // Set before the range test, so dropped rows still count in the order check.
    previous = instant;
    Bar *bar = static_cast<Bar *>(calloc(1, sizeof(Bar)));
    if (bar == nullptr || !convert_instant(instant, &bar->time)) {
      free(bar);
      *error = row_error(i, bar == nullptr ? "out of memory" : "the time does not convert");
      return nullptr;
    }
    // Replaces the local weekday, and must come before bar_in_range sees the bar.
    bar->time.tm_wday = utc_weekday(instant);
    bar->open = row.open;
    bar->high = row.high;
    bar->low = row.low;
    bar->close = row.close;
    bar->volume = row.volume;
    if (!bar_in_range(*bar, years)) {
      free(bar);
      continue;
    }
    append_bar(list.get(), bar);
  }
  // Hands the list to the caller, which may be empty if every row was dropped.
  return list.release();
}
