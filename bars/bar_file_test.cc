#include "bars/bar_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace {

struct Loaded {
  ListPtr list;
  std::string err;  // everything the load wrote to standard error
  int descriptors_left_open;
};

int open_descriptor_count() {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

using LoadFunction = BarList *(*)(const char *path, const LoadHooks &hooks,
                                   const KeptYears &years);

// Both loaders must give the same bars, failures and reports; the program
// uses the fast one.
struct Loader {
  const char *name;
  LoadFunction load;
};

const Loader LOADERS[] = {{"Reference", load_bar_file}, {"Fast", load_bar_file_fast}};

void PrintTo(const Loader &loader, std::ostream *os) { *os << loader.name; }

class LoadBarFile : public testing::TestWithParam<Loader> {
 protected:
  Loaded load_path(const std::string &path,
                   const LoadHooks &hooks = DEFAULT_LOAD_HOOKS) const {
    int before = open_descriptor_count();
    testing::internal::CaptureStderr();
    BarList *list = GetParam().load(path.c_str(), hooks, BUILTIN_YEARS);
    std::string err = testing::internal::GetCapturedStderr();
    return Loaded{ListPtr(list), err, open_descriptor_count() - before};
  }

  Loaded load_bytes(const std::string &bytes) const {
    return load_path(write_temp_file("bars.csv", bytes));
  }
};

std::string loader_name(const testing::TestParamInfo<Loader> &info) {
  return info.param.name;
}

// The bars of a list in order, checking the list's invariants on the way.
std::vector<const Bar *> bars_of(const BarList &list) {
  std::vector<const Bar *> bars;
  EXPECT_EQ(list.first == nullptr, list.last == nullptr);
  for (const Bar *bar = list.first; bar != nullptr; bar = bar->next) bars.push_back(bar);
  if (!bars.empty()) {
    EXPECT_EQ(bars.back(), list.last);
  }
  return bars;
}

// A bar line whose volume labels it.
std::string bar_line(const char *date, const char *time, int label) {
  return std::string(date) + "," + time + ",1.3205,1.3210,1.3200,1.3207," +
         std::to_string(label) + "\n";
}

std::vector<int> labels_of(const BarList &list) {
  std::vector<int> labels;
  for (const Bar *bar : bars_of(list)) labels.push_back(bar->volume);
  return labels;
}

const std::string GOOD_LINE = "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n";

// ---------------------------------------------------------------------------
// Failures: the exact report and a null result

TEST_P(LoadBarFile, PathsThatCannotBeRead) {
  std::string present = write_temp_file("present.csv", GOOD_LINE);
  std::string folder = std::filesystem::path(present).parent_path().string();
  struct {
    std::string path;
    const char *err;
  } cases[] = {
      {present + ".absent", "fopen: No such file or directory\n"},
      {"", "fopen: No such file or directory\n"},
      // A directory opens for reading; its first read fails.
      {folder, "fgets: Is a directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    Loaded loaded = load_path(c.path);
    EXPECT_EQ(loaded.list, nullptr);
    EXPECT_EQ(loaded.err, c.err);
    EXPECT_EQ(loaded.descriptors_left_open, 0);
  }
}

// A bar line of exactly 79 characters with no line feed.
const std::string LINE_79 =
    "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25" + std::string(32, ' ');

TEST_P(LoadBarFile, LineThatDoesNotParseIsReportedAsRead) {
  ScopedTimeZone zone("UTC");
  struct {
    const char *name;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"header line", "Date,Time,Open,High,Low,Close,Volume\n" + GOOD_LINE,
       "Failed to parse: Date,Time,Open,High,Low,Close,Volume\n"},
      // Bars already kept are released again (LeakSanitizer watches).
      {"empty line", GOOD_LINE + "\n" + GOOD_LINE, "Failed to parse: \n"},
      {"empty CR-LF line", GOOD_LINE + "\r\n" + GOOD_LINE, "Failed to parse: \n"},
      {"two-digit year", GOOD_LINE + "07.01.02,10:30,1,1,1,1,1\n",
       "Failed to parse: 07.01.02,10:30,1,1,1,1,1\n"},
      // The first piece of a 79-character line parses; the second is the
      // line feed alone.
      {"79 characters", LINE_79 + "\n", "Failed to parse: \n"},
      // No line feed is added to a line that had none.
      {"last line without LF", GOOD_LINE + "junk", "Failed to parse: junk"},
      {"second piece of a long line", LINE_79 + "junk\n", "Failed to parse: junk\n"},
      // Out of the instant range although the year passes.
      {"after 2038", "2038.01.19,03:15,1,1,1,1,1\n",
       "Failed to parse: 2038.01.19,03:15,1,1,1,1,1\n"},
      {"before 1970", GOOD_LINE + "1969.12.31,23:59,1,1,1,1,1\n",
       "Failed to parse: 1969.12.31,23:59,1,1,1,1,1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded = load_bytes(c.bytes);
    EXPECT_EQ(loaded.list, nullptr);
    EXPECT_EQ(loaded.err, c.err);
    EXPECT_EQ(loaded.descriptors_left_open, 0);
  }
}

TEST_P(LoadBarFile, FailedAllocationIsReportedAsOutOfMemory) {
  ScopedTimeZone zone("UTC");
  std::string path = write_temp_file("bars.csv", GOOD_LINE + GOOD_LINE + GOOD_LINE);
  const std::string expected = std::string("calloc: ") + strerror(ENOMEM) + "\n";
  const LoadHooks failing = {failing_calloc, nullptr, nullptr};
  // The list is the first allocation, then one bar per line.
  for (int successes : {0, 1, 3}) {
    SCOPED_TRACE("allocations before the failure: " + std::to_string(successes));
    calloc_successes_left = successes;
    Loaded loaded = load_path(path, failing);
    EXPECT_EQ(loaded.list, nullptr);
    EXPECT_EQ(loaded.err, expected);
    EXPECT_EQ(loaded.descriptors_left_open, 0);
  }
  // Four successes are enough for the whole file.
  calloc_successes_left = 4;
  Loaded loaded = load_path(path, failing);
  ASSERT_NE(loaded.list, nullptr);
  EXPECT_EQ(bar_count(*loaded.list), 3u);
  EXPECT_EQ(loaded.err, "");
}

// The calls a progress callback received: bytes read and file size.
std::vector<std::pair<uint64_t, uint64_t>> progress_calls;

void record_progress(uint64_t bytes_read, uint64_t file_size) {
  progress_calls.emplace_back(bytes_read, file_size);
}

TEST_P(LoadBarFile, ProgressReportsBytesReadOfTheFileSize) {
  ScopedTimeZone zone("UTC");
  // Many short lines, all dropped (2008), so that the list stays small.
  std::string bytes;
  for (int i = 0; i < 150000; ++i) bytes += "2008.01.02,10:00\n";
  bytes += GOOD_LINE;
  std::string path = write_temp_file("long.csv", bytes);
  progress_calls.clear();
  Loaded loaded = load_path(path, LoadHooks{calloc, record_progress, nullptr});
  ASSERT_NE(loaded.list, nullptr);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(labels_of(*loaded.list), std::vector<int>{25});
  ASSERT_FALSE(progress_calls.empty());
  uint64_t previous = 0;
  for (const auto &[bytes_read, file_size] : progress_calls) {
    EXPECT_EQ(file_size, bytes.size());
    EXPECT_GT(bytes_read, previous);
    EXPECT_LE(bytes_read, file_size);
    previous = bytes_read;
  }
}

TEST_P(LoadBarFile, SeventyEightCharactersAreOneLine) {
  ScopedTimeZone zone("UTC");
  ASSERT_EQ(LINE_79.size(), 79u);
  std::string line_78 = LINE_79.substr(0, 78) + "\n";
  Loaded loaded = load_bytes(line_78 + line_78);
  ASSERT_NE(loaded.list, nullptr);
  EXPECT_EQ(loaded.err, "");
  std::vector<const Bar *> bars = bars_of(*loaded.list);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0]->volume, 25);
  EXPECT_EQ(bars[1]->volume, 25);
}

// ---------------------------------------------------------------------------
// Successful loads

TEST_P(LoadBarFile, EmptyResultsAreNoError) {
  ScopedTimeZone zone("UTC");
  struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"zero bytes", ""},
      {"only 2008", bar_line("2008.01.02", "10:00", 1) + bar_line("2008.06.02", "10:00", 2)},
      {"only weekend", bar_line("2007.01.06", "10:00", 1) + bar_line("2007.01.07", "10:00", 2)},
      {"Ctrl-Z before a header", std::string("\x1a") + "Date,Time\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded = load_bytes(c.bytes);
    ASSERT_NE(loaded.list, nullptr);
    EXPECT_EQ(loaded.list->first, nullptr);
    EXPECT_EQ(loaded.list->last, nullptr);
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(loaded.descriptors_left_open, 0);
  }
}

TEST_P(LoadBarFile, ExampleLineGivesItsBar) {
  ScopedTimeZone zone("UTC");
  Loaded loaded = load_bytes(GOOD_LINE);
  ASSERT_NE(loaded.list, nullptr);
  std::vector<const Bar *> bars = bars_of(*loaded.list);
  ASSERT_EQ(bars.size(), 1u);
  const Bar &bar = *bars[0];
  EXPECT_EQ(bar.next, nullptr);
  EXPECT_EQ(bar.time.tm_year, 107);
  EXPECT_EQ(bar.time.tm_mon, 0);
  EXPECT_EQ(bar.time.tm_mday, 2);
  EXPECT_EQ(bar.time.tm_hour, 10);
  EXPECT_EQ(bar.time.tm_min, 30);
  EXPECT_EQ(bar.time.tm_sec, 0);
  EXPECT_EQ(bar.time.tm_wday, 2);
  EXPECT_EQ(bar.open, 1.3205);
  EXPECT_EQ(bar.high, 1.3210);
  EXPECT_EQ(bar.low, 1.3200);
  EXPECT_EQ(bar.close, 1.3207);
  EXPECT_EQ(bar.volume, 25);
}

TEST_P(LoadBarFile, RangeTestsAtTheirBoundsUnderUtc) {
  ScopedTimeZone zone("UTC");
  std::string bytes = bar_line("1999.01.01", "00:00", 1) +   // Friday: kept
                      bar_line("1998.12.31", "23:59", 2) +   // 1998
                      bar_line("2008.01.01", "00:00", 3) +   // 2008
                      bar_line("2007.12.29", "12:00", 4) +   // Saturday
                      bar_line("2007.12.30", "12:00", 5) +   // Sunday
                      bar_line("2007.12.31", "23:59", 6) +   // Monday 23:59: kept
                      bar_line("2007.06.14", "24:00", 7) +   // Friday 00:00: kept
                      bar_line("2007.06.15", "24:00", 8) +   // Saturday 00:00
                      bar_line("2007.12.31", "24:00", 9) +   // 2008
                      bar_line("1998.12.31", "24:00", 10) +  // Friday 1999: kept
                      bar_line("2006.13.01", "10:00", 11) +  // Monday 2007: kept
                      bar_line("2007.01.05", "10:00", 12) +  // earlier, kept in line order
                      bar_line("2007.01.05", "10:00", 13) +  // repeated time: kept
                      bar_line("2007.01.07", "23:59", 14) +  // Sunday
                      bar_line("2007.01.08", "00:00", 15);   // Monday: kept
  Loaded loaded = load_bytes(bytes);
  ASSERT_NE(loaded.list, nullptr);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(labels_of(*loaded.list), (std::vector<int>{1, 6, 7, 10, 11, 12, 13, 15}));

  std::vector<const Bar *> bars = bars_of(*loaded.list);
  ASSERT_EQ(bars.size(), 8u);
  // Carried values are what the tests saw and what is kept.
  const struct tm &carried_day = bars[2]->time;
  EXPECT_EQ(carried_day.tm_mday, 15);
  EXPECT_EQ(carried_day.tm_hour, 0);
  EXPECT_EQ(carried_day.tm_wday, 5);
  const struct tm &carried_year = bars[3]->time;
  EXPECT_EQ(carried_year.tm_year, 99);
  EXPECT_EQ(carried_year.tm_mon, 0);
  EXPECT_EQ(carried_year.tm_mday, 1);
  const struct tm &carried_month = bars[4]->time;
  EXPECT_EQ(carried_month.tm_year, 107);
  EXPECT_EQ(carried_month.tm_mon, 0);
  EXPECT_EQ(carried_month.tm_wday, 1);
}

TEST_P(LoadBarFile, KeepsEveryMinuteOfTheWeekdaysOf1999To2007) {
  ScopedTimeZone zone("UTC");
  // Every minute of the days at both ends of the range, each bar labelled
  // with its line number.
  const struct {
    const char *date;
    bool kept;
  } days[] = {
      {"1998.12.31", false},  // Thursday
      {"1999.01.01", true},   // Friday
      {"1999.01.02", false},  // Saturday
      {"1999.01.03", false},  // Sunday
      {"1999.01.04", true},   // Monday
      {"2007.12.28", true},   // Friday
      {"2007.12.29", false},  // Saturday
      {"2007.12.30", false},  // Sunday
      {"2007.12.31", true},   // Monday
      {"2008.01.01", false},  // Tuesday
  };
  std::string bytes;
  std::vector<int> kept;
  int label = 0;
  for (const auto &day : days) {
    for (int minute = 0; minute < 24 * 60; ++minute, ++label) {
      char time[16];
      snprintf(time, sizeof time, "%02d:%02d", minute / 60, minute % 60);
      bytes += bar_line(day.date, time, label);
      if (day.kept) kept.push_back(label);
    }
  }
  Loaded loaded = load_bytes(bytes);
  ASSERT_NE(loaded.list, nullptr);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(labels_of(*loaded.list), kept);
}

TEST_P(LoadBarFile, WeekdayTestUsesTheUtcWeekday) {
  {
    ScopedTimeZone zone("Etc/GMT+5");
    Loaded loaded = load_bytes(bar_line("2007.01.05", "20:00", 1) +   // Saturday UTC
                               bar_line("2007.01.07", "19:00", 2) +   // Monday UTC
                               bar_line("2007.01.05", "18:59", 3));   // Friday UTC
    ASSERT_NE(loaded.list, nullptr);
    EXPECT_EQ(labels_of(*loaded.list), (std::vector<int>{2, 3}));
    EXPECT_EQ(loaded.list->first->time.tm_mday, 7);  // still the Sunday date
  }
  {
    ScopedTimeZone zone("Europe/Berlin");
    // Sunday 23:30 standard time is stored as Monday 00:30 summer time but
    // is a Sunday in UTC; Friday 23:30 is stored on the Saturday date but
    // is a Friday in UTC.
    Loaded loaded = load_bytes(bar_line("2007.07.01", "23:30", 1) +
                               bar_line("2007.07.06", "23:30", 2));
    ASSERT_NE(loaded.list, nullptr);
    ASSERT_EQ(labels_of(*loaded.list), (std::vector<int>{2}));
    const struct tm &t = loaded.list->first->time;
    EXPECT_EQ(t.tm_mday, 7);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_min, 30);
    EXPECT_EQ(t.tm_isdst, 1);
    EXPECT_EQ(t.tm_wday, 5);
  }
}

TEST_P(LoadBarFile, CrLfFileGivesTheSameBarsAsLfFile) {
  ScopedTimeZone zone("Europe/Berlin");
  std::string lf = bar_line("2007.01.02", "10:30", 1) + bar_line("2007.07.03", "23:30", 2) +
                   "2007.03.30,09:00,1.5,1.6,1.4,1.55,7\n" + "2007.04.31,24:00\n" +
                   "2007.05.02,11:00,1,2,0.5,1.25,-3";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Loaded from_lf = load_path(write_temp_file("lf.csv", lf));
  Loaded from_crlf = load_path(write_temp_file("crlf.csv", crlf));
  ASSERT_NE(from_lf.list, nullptr);
  ASSERT_NE(from_crlf.list, nullptr);
  EXPECT_EQ(from_lf.err, "");
  EXPECT_EQ(from_crlf.err, "");
  EXPECT_EQ(list_difference(*from_lf.list, *from_crlf.list), "");
  std::vector<const Bar *> bars = bars_of(*from_crlf.list);
  ASSERT_EQ(bars.size(), 5u);
  EXPECT_EQ(bars[4]->volume, -3);  // the last line, without a line end
}

TEST_P(LoadBarFile, CtrlZEndsTheFile) {
  ScopedTimeZone zone("UTC");
  Loaded loaded = load_bytes(bar_line("2007.01.02", "10:00", 1) +
                             bar_line("2007.01.02", "11:00", 2) + "\x1a" +
                             "Date,Time\n" + bar_line("2007.01.02", "12:00", 3));
  ASSERT_NE(loaded.list, nullptr);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(labels_of(*loaded.list), (std::vector<int>{1, 2}));
}

TEST_P(LoadBarFile, ConsecutiveLoadsAreIndependent) {
  ScopedTimeZone zone("UTC");
  Loaded first = load_bytes(bar_line("2007.01.02", "10:00", 1) + "\x1a" + "x\n");
  Loaded failed = load_path(write_temp_file("header.csv", "Date\n"));
  Loaded second = load_path(write_temp_file("second.csv", bar_line("2007.01.03", "10:00", 2)));
  ASSERT_NE(first.list, nullptr);
  EXPECT_EQ(failed.list, nullptr);
  ASSERT_NE(second.list, nullptr);
  EXPECT_EQ(labels_of(*first.list), (std::vector<int>{1}));
  EXPECT_EQ(labels_of(*second.list), (std::vector<int>{2}));
  EXPECT_EQ(second.err, "");
}

// A bar a minute for `days` days from the given date on, each bar's volume
// its line number; days may run past the month's end (a carry).
std::string minute_bars(const char *year_month, int first_day, int days) {
  std::string bytes;
  int label = 0;
  for (int day = first_day; day < first_day + days; ++day) {
    for (int minute = 0; minute < 24 * 60; ++minute) {
      char line[96];
      snprintf(line, sizeof line, "%s.%02d,%02d:%02d,1.%04d,1.3210,1.3200,1.3207,%d\n",
               year_month, day, minute / 60, minute % 60, label % 10000, label);
      bytes += line;
      ++label;
    }
  }
  return bytes;
}

TEST_P(LoadBarFile, TwoLoadsAtOnceGiveTheBarsOfTwoLoadsInTurn) {
  // A zone with daylight saving, and files across its changes, near which
  // every conversion restarts the C library's search from a fixed time.
  ScopedTimeZone zone("Europe/Berlin");
  const std::string paths[] = {
      write_temp_file("march.csv", minute_bars("2007.03", 22, 7)),
      write_temp_file("october.csv", minute_bars("2007.10", 25, 7)),
  };
  ListPtr in_turn[2];
  for (int i = 0; i < 2; ++i) {
    Loaded loaded = load_path(paths[i]);
    ASSERT_NE(loaded.list, nullptr);
    in_turn[i] = std::move(loaded.list);
  }

  BarList *at_once[2] = {nullptr, nullptr};
  LoadFunction load = GetParam().load;
  std::latch start(2);
  testing::internal::CaptureStderr();
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      at_once[i] = load(paths[i].c_str(), DEFAULT_LOAD_HOOKS, BUILTIN_YEARS);
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ListPtr owned[2] = {ListPtr(at_once[0]), ListPtr(at_once[1])};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_NE(owned[i], nullptr);
    EXPECT_GT(bar_count(*owned[i]), 4u * 24 * 60);  // the weekdays' bars
    EXPECT_EQ(list_difference(*in_turn[i], *owned[i]), "");
  }
}

// ---------------------------------------------------------------------------
// Real data

class RealData : public LoadBarFile {};

uint64_t count_lines(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<uint64_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// The files the data folder's notes describe, with their line counts and
// their Saturday and Sunday bars as the notes count them.
struct KnownFile {
  const char *name;
  uint64_t lines;
  uint64_t weekend;
};

const KnownFile KNOWN_FILES[] = {
    {"eurusd_h1_2000_2007.csv", 49580, 649},
    {"eurusd_m1_2000.csv", 65499, 1449},
    {"eurusd_m1_2003_02_07_from_ticks.csv", 126933, 6040},
    {"usdjpy_m1_2007_01.csv", 31561, 1680},
    {"eurjpy_m1_2007_01.csv", 33401, 1680},
    {"eurusd_m5_2006_2007_from_ticks.csv", 130351, 7292},
    {"eurusd_h1_2006_2007_from_ticks.csv", 11050, 633},
};

TEST_P(RealData, EveryFileLoadsCleanly) {
  ScopedTimeZone zone("UTC");
  std::vector<std::string> files = shared_data_files();
  if (files.empty()) GTEST_SKIP() << "no real data files present";
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    Loaded loaded = load_path(path);
    ASSERT_NE(loaded.list, nullptr);
    EXPECT_EQ(loaded.err, "");
    std::vector<const Bar *> bars = bars_of(*loaded.list);
    uint64_t lines = count_lines(path);
    // Real files lose at most their weekend bars, never most of their lines.
    EXPECT_GT(bars.size(), lines / 2);
    EXPECT_LE(bars.size(), lines);
    for (const Bar *bar : bars) {
      if (!bar_in_range(*bar)) {
        ADD_FAILURE() << "bar out of range, volume " << bar->volume;
        break;
      }
    }
    // Every bar of these files is dated 1999-2007, so under UTC exactly the
    // weekend bars go.
    std::string name = std::filesystem::path(path).filename().string();
    for (const KnownFile &known : KNOWN_FILES) {
      if (name != known.name) continue;
      EXPECT_EQ(lines, known.lines);
      EXPECT_EQ(bars.size(), known.lines - known.weekend);
    }
  }
}

TEST_P(RealData, FirstAndLastBarOfTheHourlyFile) {
  ScopedTimeZone zone("UTC");
  std::string path = shared_data_file("eurusd_h1_2000_2007.csv");
  if (path.empty()) GTEST_SKIP() << "eurusd_h1_2000_2007.csv absent";
  Loaded loaded = load_path(path);
  ASSERT_NE(loaded.list, nullptr);
  // First line 2000.01.17,10:00,1.0122,1.0128,1.0114,1.0123,352 (a Monday).
  const Bar &first = *loaded.list->first;
  EXPECT_EQ(first.time.tm_year, 100);
  EXPECT_EQ(first.time.tm_mon, 0);
  EXPECT_EQ(first.time.tm_mday, 17);
  EXPECT_EQ(first.time.tm_hour, 10);
  EXPECT_EQ(first.time.tm_wday, 1);
  EXPECT_EQ(first.open, 1.0122);
  EXPECT_EQ(first.close, 1.0123);
  EXPECT_EQ(first.volume, 352);
  // Last line 2007.12.31,17:00 (a Monday).
  const Bar &last = *loaded.list->last;
  EXPECT_EQ(last.next, nullptr);
  EXPECT_EQ(last.time.tm_year, 107);
  EXPECT_EQ(last.time.tm_mon, 11);
  EXPECT_EQ(last.time.tm_mday, 31);
  EXPECT_EQ(last.time.tm_hour, 17);
  EXPECT_EQ(last.time.tm_wday, 1);
}

INSTANTIATE_TEST_SUITE_P(Loaders, LoadBarFile, testing::ValuesIn(LOADERS), loader_name);
INSTANTIATE_TEST_SUITE_P(Loaders, RealData, testing::ValuesIn(LOADERS), loader_name);

}  // namespace
