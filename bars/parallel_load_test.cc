// The parallel load against the sequential one (load_bar_file_fast): for every
// file, every cut into pieces and every thread count, the same list bar for bar
// (prices as bit patterns, tm_gmtoff and tm_zone included) or the same report
// and null; in the column forms, the columns of those bars (and the list) or
// the same report and nothing kept.
#include "bars/parallel_load.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bars/bar_file.h"
#include "tests/test_support.h"

namespace {

struct Loaded {
  ListPtr list;
  std::string err;
};

Loaded load_sequentially(const std::string &path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS) {
  testing::internal::CaptureStderr();
  BarList *list = load_bar_file_fast(path.c_str(), hooks, BUILTIN_YEARS);
  std::string err = testing::internal::GetCapturedStderr();
  return Loaded{ListPtr(list), err};
}

Loaded load_in_parallel(const std::string &path, unsigned threads,
                        const ParallelLoadSettings &settings,
                        const LoadHooks &hooks = DEFAULT_LOAD_HOOKS) {
  testing::internal::CaptureStderr();
  BarList *list = load_bar_file_parallel(path.c_str(), hooks, BUILTIN_YEARS, threads, settings);
  std::string err = testing::internal::GetCapturedStderr();
  return Loaded{ListPtr(list), err};
}

// Any file in pieces of `bytes` bytes (0: the default size) on every thread
// count asked for, the column blocks carved from slabs (or not).
ParallelLoadSettings pieces_of(uint64_t bytes, bool carved = true) {
  return ParallelLoadSettings{0, bytes, false, carved ? 0 : UINT64_MAX};
}

// "" when the list keeps its invariants: first and last both null or both
// not, and last the bar where next ends.
std::string broken_invariant(const BarList &list) {
  if ((list.first == nullptr) != (list.last == nullptr)) return "only one of first and last null";
  const Bar *final_bar = nullptr;
  for (const Bar *bar = list.first; bar != nullptr; bar = bar->next) final_bar = bar;
  return final_bar == list.last ? "" : "last is not the final bar";
}

// "" when the two loads agree: the same report, and both null or the same bars.
std::string load_difference(const Loaded &expected, const Loaded &actual) {
  if (actual.err != expected.err) {
    return "report expected \"" + expected.err + "\" got \"" + actual.err + "\"";
  }
  if ((actual.list == nullptr) != (expected.list == nullptr)) {
    return actual.list == nullptr ? "null where the sequential load gave a list"
                                  : "a list where the sequential load gave null";
  }
  if (actual.list == nullptr) return "";
  std::string broken = broken_invariant(*actual.list);
  if (!broken.empty()) return broken;
  return list_difference(*expected.list, *actual.list);
}

// "" when the parallel loads of path in the column forms, the columns alone,
// with the list and with the times, agree with the list load `expected` of
// the same file: the same report, and either a failure with nothing kept or
// the columns of its bars (and its list, or their times).
std::string column_forms_difference(const Loaded &expected, const std::string &path,
                                    unsigned threads, const ParallelLoadSettings &settings) {
  for (LoadForm form :
       {LoadForm::COLUMNS, LoadForm::LIST_AND_COLUMNS, LoadForm::COLUMNS_AND_TIMES}) {
    std::string name = form == LoadForm::COLUMNS            ? "columns: "
                       : form == LoadForm::LIST_AND_COLUMNS ? "list and columns: "
                                                            : "columns and times: ";
    LoadedBars loaded;
    testing::internal::CaptureStderr();
    bool ok = load_bars_parallel(path.c_str(), form, &loaded, DEFAULT_LOAD_HOOKS, BUILTIN_YEARS,
                                 threads, settings);
    std::string err = testing::internal::GetCapturedStderr();
    ListPtr list(loaded.list);
    if (err != expected.err) {
      return name + "report expected \"" + expected.err + "\" got \"" + err + "\"";
    }
    if (ok != (expected.list != nullptr)) {
      return name + (ok ? "loaded where the sequential load failed" : "failed");
    }
    if (!ok) {
      if (list != nullptr || !loaded.columns.close.empty()) return name + "bars kept after a failure";
      continue;
    }
    std::string difference = columns_difference(bar_columns_from_list(*expected.list),
                                                loaded.columns);
    if (!difference.empty()) return name + difference;
    if (form == LoadForm::COLUMNS_AND_TIMES) {
      size_t i = 0;
      for (const Bar *bar = expected.list->first; bar != nullptr; bar = bar->next, ++i) {
        if (loaded.columns.minute[i] != bar_minute(*bar)) {
          return name + "bar " + std::to_string(i) + "'s time differs";
        }
      }
    }
    if (form != LoadForm::LIST_AND_COLUMNS) {
      if (list != nullptr) return name + "a list where none was asked for";
      continue;
    }
    if (list == nullptr) return name + "no list";
    difference = list_difference(*expected.list, *list);
    if (!difference.empty()) return name + difference;
  }
  return "";
}

// The list load in parallel against `expected`, then the column forms.
std::string parallel_difference(const Loaded &expected, const std::string &path,
                                unsigned threads, const ParallelLoadSettings &settings) {
  std::string difference = load_difference(expected, load_in_parallel(path, threads, settings));
  return difference.empty() ? column_forms_difference(expected, path, threads, settings)
                            : difference;
}

// Every piece size from 1 byte to one past the whole file, so that the cuts
// fall before, inside and after every line, on every thread count given.
void expect_same_for_every_cut(const std::string &name, const std::string &bytes,
                               std::initializer_list<unsigned> thread_counts) {
  std::string path = write_temp_file("bars.csv", bytes);
  Loaded expected = load_sequentially(path);
  for (uint64_t piece = 1; piece <= bytes.size() + 1; ++piece) {
    for (unsigned threads : thread_counts) {
      std::string difference = parallel_difference(expected, path, threads, pieces_of(piece));
      if (!difference.empty()) {
        ADD_FAILURE() << name << ", pieces of " << piece << " bytes, " << threads
                      << " threads: " << difference;
        return;
      }
    }
  }
}

const std::string GOOD = "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n";

std::string bar_line(const char *date, const char *time, int label) {
  return std::string(date) + "," + time + ",1.3205,1.3210,1.3200,1.3207," +
         std::to_string(label) + "\n";
}

// A line of `length` characters before its line end that parses (the rest
// of it blanks after the volume).
std::string padded_line(size_t length, const char *line_end = "\n") {
  std::string line = "2007.01.02,10:31,1.3205,1.3210,1.3200,1.3207,26";
  line.append(length - line.size(), ' ');
  return line + line_end;
}

// A line of the plain form, `length` bytes with its line end, the four
// prices' digits filling it (at most 15 a price).
std::string plain_line_of(size_t length, const std::string &line_end) {
  const std::string start = "2007.01.02,10:03";
  const std::string end = ",25" + line_end;
  std::string prices[4] = {"1.", "1.", "1.", "1."};
  size_t size = start.size() + end.size() + 4 * 3;
  for (size_t i = 0; size < length; ++i, ++size) prices[i % 4] += std::to_string(i % 10);
  std::string line = start;
  for (const std::string &price : prices) line += "," + price;
  return line + end;
}

// ---------------------------------------------------------------------------
// The byte rules of the reader, wherever the pieces are cut

TEST(ParallelLoad, SameAsSequentialWhereverTheFileIsCut) {
  ScopedTimeZone zone("UTC");
  struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"zero bytes", ""},
      {"line feeds only: an empty line fails", "\n\n"},
      {"no final line feed", GOOD + GOOD + GOOD.substr(0, GOOD.size() - 1)},
      {"CR-LF line ends", "2007.01.02,10:00,1,2,3,4,5\r\n2007.01.02,10:01,1,2,3,4,5\r\n"
                          "2007.01.02,10:02,1,2,3,4,5\r\n"},
      {"lone CRs inside lines", "2007.01.02,10:00,1,2,3,4,5\r2007.01.02,10:01,1,2,3,4,5\n" + GOOD},
      {"CR before CR-LF", GOOD + "2007.01.02,10:01,1,2,3,4,5\r\r\n" + GOOD},
      {"CR at the end of the file", GOOD + GOOD + "2007.01.02,10:01,1,2,3,4,5\r"},
      {"CR right before 0x1A", GOOD + "2007.01.02,10:01,1,2,3,4,5\r\x1a\n" + GOOD},
      {"0x1A after a line feed, failing lines after it", GOOD + GOOD + "\x1a" + "Date\n\n"},
      {"0x1A at the start", "\x1a" + GOOD},
      {"0x1A inside a line", GOOD + "2007.01.02,10:01,1,2\x1a,3,4,5\n" + GOOD},
      {"0x1A inside a long line", GOOD + padded_line(120).substr(0, 100) + "\x1a" + "x\n"},
      {"null byte in a line", GOOD + std::string("2007.01.02,10:00,1.5\0,2,3,4,5\n", 31) + GOOD},
      {"plain lines of 79 and 80 bytes", GOOD + plain_line_of(79, "\n") + GOOD +
                                             plain_line_of(80, "\n") + GOOD},
      {"plain lines of 80 and 81 bytes with CR-LF",
       GOOD + plain_line_of(80, "\r\n") + GOOD + plain_line_of(81, "\r\n") + GOOD},
      {"plain last lines without line feed", GOOD + "2007.01.02,10:05,1,2,3,4,5\n" +
                                                 "2007.01.02,10:06,1.25,2.5,3.75,4,5"},
      {"plain line whose time does not convert", GOOD + "1968.12.31,23:59,1,2,3,4,5\n" + GOOD},
      {"line of 78 characters", GOOD + padded_line(78) + GOOD},
      {"line of 79 characters: its line feed fails alone", GOOD + padded_line(79) + GOOD},
      {"line of 80 characters", GOOD + padded_line(80) + GOOD},
      {"line of 78 characters and CR-LF", GOOD + padded_line(78, "\r\n") + GOOD},
      {"line of 79 characters and CR-LF", GOOD + padded_line(79, "\r\n") + GOOD},
      {"long line whose every piece parses",
       GOOD + padded_line(79).substr(0, 79) + padded_line(79).substr(0, 79) + GOOD},
      {"long line whose second piece fails", GOOD + padded_line(79).substr(0, 79) + "junk\n"},
      {"long line without line end", GOOD + padded_line(79).substr(0, 79) + "2007.01.0"},
      {"header line", "Date,Time,Open,High,Low,Close,Volume\n" + GOOD + GOOD},
      {"failing line near the end", GOOD + GOOD + GOOD + "2007.13.45,99:99,x\n" + GOOD},
      {"two failing lines: the first reported",
       GOOD + "first bad line\n" + GOOD + GOOD + "second bad line\n" + GOOD},
      {"failing last line without line feed", GOOD + GOOD + "junk"},
      {"bars dropped: weekend, other years, hour out of range",
       bar_line("2007.01.06", "10:00", 1) + bar_line("1998.12.31", "10:00", 2) +
           bar_line("2007.12.31", "23:59", 3) + bar_line("2008.01.01", "00:00", 4) +
           bar_line("2007.01.02", "10:60", 5) + bar_line("2007.04.31", "24:00", 6)},
  };
  for (const auto &c : cases) expect_same_for_every_cut(c.name, c.bytes, {1, 4});
}

// ---------------------------------------------------------------------------
// Time zones: each piece starts its memo afresh

// A bar a minute for `days` days from the given day on (days may run past the
// month's end: a carry), each bar's volume its line number.
std::string minute_bars(const char *year_month, int first_day, int days) {
  std::string bytes;
  int label = 0;
  for (int day = first_day; day < first_day + days; ++day) {
    for (int minute = 0; minute < 24 * 60; ++minute, ++label) {
      char line[96];
      snprintf(line, sizeof line, "%s.%02d,%02d:%02d,1.%04d,1.3210,1.3200,1.3207,%d\n",
               year_month, day, minute / 60, minute % 60, label % 10000, label);
      bytes += line;
    }
  }
  return bytes;
}

// Bars an hour apart around the same days, and a few minutes, as sparse
// files have them.
std::string hour_bars(const char *year_month, int first_day, int days) {
  std::string bytes;
  int label = 0;
  for (int day = first_day; day < first_day + days; ++day) {
    for (int hour = 0; hour < 24; ++hour, ++label) {
      char line[96];
      snprintf(line, sizeof line, "%s.%02d,%02d:%02d,1.2,1.3,1.1,1.25,%d\n", year_month, day,
               hour, label % 7 == 0 ? 59 : 0, label);
      bytes += line;
    }
  }
  return bytes;
}

TEST(ParallelLoad, SameAsSequentialAcrossTimeChangesInEveryZone) {
  const std::string files[] = {
      minute_bars("2007.03", 23, 4),   // Europe/Berlin springs forward on the 25th
      minute_bars("2007.10", 26, 4),   // and falls back on the 28th
      hour_bars("2006.03", 20, 14),
      hour_bars("2006.10", 23, 14),
  };
  for (const char *zone_name : {"UTC", "Etc/GMT-2", "Europe/Berlin"}) {
    ScopedTimeZone zone(zone_name);
    for (const std::string &bytes : files) {
      std::string path = write_temp_file("bars.csv", bytes);
      Loaded expected = load_sequentially(path);
      ASSERT_NE(expected.list, nullptr) << expected.err;
      // Pieces of about a line put a fresh memo at nearly every line.
      for (uint64_t piece : {uint64_t{29}, uint64_t{53}, uint64_t{4096}, uint64_t{65536}}) {
        for (unsigned threads : {1u, 3u, 8u}) {
          EXPECT_EQ(parallel_difference(expected, path, threads, pieces_of(piece)), "")
              << zone_name << ", pieces of " << piece << " bytes, " << threads << " threads";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Real data

TEST(ParallelLoad, SameAsSequentialOnEveryRealFile) {
  std::vector<std::string> files = shared_data_files();
  if (files.empty()) GTEST_SKIP() << "no real data files present";
  struct Cut {
    unsigned threads;
    ParallelLoadSettings settings;
  };
  // The default settings, whatever the file's size; pieces of the default
  // size on every thread; pieces cut off the line grid in many places, their
  // column blocks carved from slabs and allocated each on its own.
  const Cut cuts[] = {
      {0, ParallelLoadSettings{0, 0, true, CARVE_BYTES_PER_THREAD}},
      {15, pieces_of(0)},
      {3, pieces_of(4093)},
      {8, pieces_of(65536 + 7)},
      {8, pieces_of(65536 + 7, false)},
  };
  for (const char *zone_name : {"UTC", "Etc/GMT-2", "Europe/Berlin"}) {
    ScopedTimeZone zone(zone_name);
    for (const std::string &path : files) {
      Loaded expected = load_sequentially(path);
      ASSERT_NE(expected.list, nullptr) << path << ": " << expected.err;
      for (const Cut &cut : cuts) {
        EXPECT_EQ(parallel_difference(expected, path, cut.threads, cut.settings), "")
            << zone_name << " " << path << ", pieces of " << cut.settings.piece_bytes
            << " bytes, " << cut.threads << " threads";
      }
    }
  }
}

TEST(ParallelLoad, SameFailureWhereverARealFileGoesWrong) {
  ScopedTimeZone zone("Europe/Berlin");
  std::string path = shared_data_file("eurusd_m1_2003_02_07_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "eurusd_m1_2003_02_07_from_ticks.csv absent";
  std::string bytes = read_file(path);
  // A bad line early, in the middle and at the end; two at once, where the
  // first in the file is the one reported; and a 0x1A before the second.
  size_t early = bytes.find('\n', 1000) + 1;
  size_t middle = bytes.find('\n', bytes.size() / 2) + 1;
  size_t late = bytes.rfind('\n', bytes.size() - 2) + 1;
  auto with = [&](std::vector<std::pair<size_t, std::string>> insertions) {
    std::string changed = bytes;
    for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
      changed.insert(it->first, it->second);
    }
    return changed;
  };
  struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"early", with({{early, "bad early\n"}})},
      {"middle", with({{middle, "bad middle\n"}})},
      {"last line", with({{late, "bad last"}})},
      {"two at once", with({{middle, "bad middle\n"}, {late, "bad late\n"}})},
      {"0x1A before the bad line", with({{middle, "\x1a"}, {late, "bad late\n"}})},
  };
  for (const auto &c : cases) {
    std::string changed = write_temp_file("changed.csv", c.bytes);
    Loaded expected = load_sequentially(changed);
    for (unsigned threads : {2u, 15u}) {
      for (uint64_t piece : {uint64_t{0}, uint64_t{10007}}) {
        EXPECT_EQ(parallel_difference(expected, changed, threads, pieces_of(piece)), "")
            << c.name << ", pieces of " << piece << " bytes, " << threads << " threads";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// What the parallel load leaves to the sequential one

TEST(ParallelLoad, PathsThatAreNotRegularFilesLoadAsSequentially) {
  ScopedTimeZone zone("UTC");
  std::string present = write_temp_file("present.csv", GOOD);
  std::string folder = std::filesystem::path(present).parent_path().string();
  // A file of /proc tells a size of 0 but holds lines (that do not parse).
  for (const std::string &path : {present + ".absent", std::string(""), folder,
                                  std::string("/proc/self/status")}) {
    SCOPED_TRACE("path \"" + path + "\"");
    Loaded expected = load_sequentially(path);
    ASSERT_NE(expected.err, "");
    EXPECT_EQ(parallel_difference(expected, path, 4, pieces_of(16)), "");
  }
}

TEST(ParallelLoad, PipeLoadsAsSequentially) {
  ScopedTimeZone zone("UTC");
  std::string bytes = minute_bars("2007.01", 2, 1);
  std::string file = write_temp_file("bars.csv", bytes);
  Loaded expected = load_sequentially(file);
  ASSERT_NE(expected.list, nullptr);
  std::string fifo = std::filesystem::path(file).parent_path() / "bars.fifo";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  std::thread writer([&] {
    FILE *out = fopen(fifo.c_str(), "w");
    if (out == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
  });
  Loaded actual = load_in_parallel(fifo, 4, pieces_of(16));
  writer.join();
  EXPECT_EQ(load_difference(expected, actual), "");
}

TEST(ParallelLoad, FailingAllocationHookFailsTheSameAllocation) {
  ScopedTimeZone zone("UTC");
  std::string path = write_temp_file("bars.csv", GOOD + GOOD + "Date\n" + GOOD);
  const LoadHooks failing = {failing_calloc, nullptr, nullptr};
  // The list, then a bar per line: the first two lines load, the third fails
  // to parse.
  for (int successes : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE("allocations before the failure: " + std::to_string(successes));
    calloc_successes_left = successes;
    Loaded expected = load_sequentially(path, failing);
    calloc_successes_left = successes;
    Loaded actual = load_in_parallel(path, 4, pieces_of(8), failing);
    EXPECT_EQ(load_difference(expected, actual), "");
  }
}

// ---------------------------------------------------------------------------
// Progress

struct ProgressCall {
  uint64_t bytes_read;
  uint64_t file_size;
  std::thread::id thread;
};

std::vector<ProgressCall> progress_calls;

void record_progress(uint64_t bytes_read, uint64_t file_size) {
  progress_calls.push_back({bytes_read, file_size, std::this_thread::get_id()});
}

TEST(ParallelLoad, ProgressGrowsToTheFileSizeOnTheCallingThread) {
  ScopedTimeZone zone("UTC");
  std::string bytes = minute_bars("2007.01", 2, 3);
  std::string path = write_temp_file("bars.csv", bytes);
  for (uint64_t piece : {uint64_t{1000}, uint64_t{65536}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    progress_calls.clear();
    Loaded loaded = load_in_parallel(path, 6, pieces_of(piece),
                                     LoadHooks{calloc, record_progress, nullptr});
    ASSERT_NE(loaded.list, nullptr);
    ASSERT_FALSE(progress_calls.empty());
    uint64_t previous = 0;
    for (const ProgressCall &call : progress_calls) {
      EXPECT_EQ(call.thread, std::this_thread::get_id());
      EXPECT_EQ(call.file_size, bytes.size());
      EXPECT_GT(call.bytes_read, previous);
      previous = call.bytes_read;
    }
    EXPECT_EQ(previous, bytes.size());
  }
}

}  // namespace

// A caller's report stream takes every failure report in place of standard
// error: a file that cannot be opened, and a bad line found by a piece.
TEST(ParallelLoad, FailuresGoToTheHooksReportStream) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += bar_line("2007.01.02", "10:30", i);
  std::string bad = write_temp_file("bad_piece.csv", lines + "not a bar\n" + lines);
  struct {
    std::string path;
    std::string report;
  } cases[] = {{"/no/such/file.csv", std::string("fopen: ") + strerror(ENOENT) + "\n"},
               {bad, "Failed to parse: not a bar\n"}};
  for (const auto &c : cases) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    LoadHooks hooks = {calloc, nullptr, stream};
    testing::internal::CaptureStderr();
    BarList *list = load_bar_file_parallel(c.path.c_str(), hooks, BUILTIN_YEARS, 4,
                                           pieces_of(4096));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.path;
    EXPECT_EQ(list, nullptr);
    fclose(stream);
    EXPECT_EQ(std::string(text, size), c.report) << c.path;
    free(text);
  }
}
