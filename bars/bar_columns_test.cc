// The loads in the column forms against the reference load (load_bar_file):
// on every real file in three zones the columns of its bars, bit for bit,
// with their times when asked for;
// on every failure the same report, nothing kept and no file left open; the
// same progress calls as the list load.
#include "bars/bar_columns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "tests/test_support.h"

namespace {

int open_descriptor_count() {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

struct Reference {
  ListPtr list;
  std::string err;
};

Reference load_reference(const std::string &path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS) {
  testing::internal::CaptureStderr();
  BarList *list = load_bar_file(path.c_str(), hooks, BUILTIN_YEARS);
  std::string err = testing::internal::GetCapturedStderr();
  return Reference{ListPtr(list), err};
}

// A column load: sequential (load_bars_fast) or parallel with the defaults
// on `threads` threads.
struct ColumnLoad {
  const char *name;
  bool parallel;
  unsigned threads;
};

const ColumnLoad COLUMN_LOADS[] = {
    {"sequential", false, 1}, {"parallel on 1 thread", true, 1}, {"parallel", true, 0}};

const LoadForm COLUMN_FORMS[] = {LoadForm::COLUMNS, LoadForm::LIST_AND_COLUMNS,
                                 LoadForm::COLUMNS_AND_TIMES};

const char *form_name(LoadForm form) {
  return form == LoadForm::COLUMNS             ? "columns"
         : form == LoadForm::LIST_AND_COLUMNS ? "list and columns"
                                               : "columns and times";
}

struct Loaded {
  bool ok;
  ListPtr list;
  BarColumns columns;
  std::string err;
  int descriptors_left_open;
};

Loaded load_columns(const ColumnLoad &load, const std::string &path, LoadForm form,
                    const LoadHooks &hooks = DEFAULT_LOAD_HOOKS) {
  int before = open_descriptor_count();
  LoadedBars loaded;
  testing::internal::CaptureStderr();
  bool ok = load.parallel ? load_bars_parallel(path.c_str(), form, &loaded, hooks,
                                               BUILTIN_YEARS, load.threads)
                          : load_bars_fast(path.c_str(), form, &loaded, hooks, BUILTIN_YEARS);
  std::string err = testing::internal::GetCapturedStderr();
  return Loaded{ok, ListPtr(loaded.list), std::move(loaded.columns), err,
                open_descriptor_count() - before};
}

// "" when a load in a column form agrees with the reference load: the same
// report, and either a failure that keeps nothing or the columns of the
// reference's bars (and, asked for, its list).
std::string reference_difference(const Reference &expected, const Loaded &actual, LoadForm form) {
  if (actual.err != expected.err) {
    return "report expected \"" + expected.err + "\" got \"" + actual.err + "\"";
  }
  if (actual.descriptors_left_open != 0) return "a file left open";
  if (actual.ok != (expected.list != nullptr)) {
    return actual.ok ? "loaded where the reference failed" : "failed where the reference loaded";
  }
  if (!actual.ok) {
    return actual.list == nullptr && actual.columns.close.empty() ? ""
                                                                  : "bars kept after a failure";
  }
  std::string difference =
      columns_difference(bar_columns_from_list(*expected.list), actual.columns);
  if (!difference.empty()) return difference;
  if (form == LoadForm::COLUMNS_AND_TIMES) {
    if (actual.columns.minute.size() != column_bar_count(actual.columns)) return "no times";
    size_t i = 0;
    for (const Bar *bar = expected.list->first; bar != nullptr; bar = bar->next, ++i) {
      if (actual.columns.minute[i] != bar_minute(*bar)) {
        return "bar " + std::to_string(i) + "'s time expected " +
               std::to_string(bar_minute(*bar)) + " got " +
               std::to_string(actual.columns.minute[i]);
      }
    }
  } else if (!actual.columns.minute.empty()) {
    return "times not asked for";
  }
  if (!form_has_list(form)) return actual.list == nullptr ? "" : "a list not asked for";
  if (actual.list == nullptr) return "no list";
  return list_difference(*expected.list, *actual.list);
}

TEST(BarColumns, EveryRealFileGivesTheReferencesBarsInEveryZone) {
  std::vector<std::string> files = shared_data_files();
  if (files.empty()) GTEST_SKIP() << "no real data files present";
  for (const char *zone_name : {"UTC", "Etc/GMT-2", "Europe/Berlin"}) {
    ScopedTimeZone zone(zone_name);
    for (const std::string &path : files) {
      Reference expected = load_reference(path);
      ASSERT_NE(expected.list, nullptr) << path << ": " << expected.err;
      // More than one block of columns, so that joining them is tested.
      ASSERT_GT(bar_count(*expected.list), COLUMN_BLOCK_BARS) << path;
      for (const ColumnLoad &load : COLUMN_LOADS) {
        for (LoadForm form : COLUMN_FORMS) {
          EXPECT_EQ(reference_difference(expected, load_columns(load, path, form), form), "")
              << zone_name << " " << path << ", " << load.name << ", " << form_name(form);
        }
      }
    }
  }
}

const std::string GOOD = "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n";

// Lines enough for several blocks and for the parallel load's pieces (over
// 1 MiB), each dated, its volume its number.
std::string many_lines(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    char line[96];
    snprintf(line, sizeof line, "2007.01.%02d,%02d:%02d,1.%04d,1.3210,1.3200,1.3207,%d\n",
             2 + i / 1440 % 4, i / 60 % 24, i % 60, i % 10000, i);
    bytes += line;
  }
  return bytes;
}

TEST(BarColumns, EveryFailureIsTheReferencesReport) {
  ScopedTimeZone zone("Europe/Berlin");
  std::string lines = many_lines(30000);
  std::string present = write_temp_file("present.csv", GOOD);
  std::string folder = std::filesystem::path(present).parent_path().string();
  struct {
    const char *name;
    std::string path;
  } cases[] = {
      {"absent file", present + ".absent"},
      {"empty path", ""},
      {"folder: its first read fails", folder},
      {"header line", write_temp_file("header.csv", "Date,Time,Open\n" + lines)},
      {"empty line after many", write_temp_file("empty.csv", lines + "\n" + lines)},
      {"bad line at the end, no line feed", write_temp_file("last.csv", lines + "junk")},
      {"second piece of a long line",
       write_temp_file("long.csv", lines + GOOD.substr(0, 47) + std::string(32, ' ') + "junk\n")},
      {"time before 1970", write_temp_file("early.csv", lines + "1969.12.31,23:59,1,1,1,1,1\n")},
      {"a skipped hour of the zone, which loads", write_temp_file("skipped.csv", GOOD + "2007.03.25,02:30,1,1,1,1,1\n")},
  };
  for (const auto &c : cases) {
    Reference expected = load_reference(c.path);
    for (const ColumnLoad &load : COLUMN_LOADS) {
      for (LoadForm form : COLUMN_FORMS) {
        EXPECT_EQ(reference_difference(expected, load_columns(load, c.path, form), form), "")
            << c.name << ", " << load.name << ", " << form_name(form);
      }
    }
  }
}

TEST(BarColumns, FailedAllocationOfABlockIsReportedAsTheListsIs) {
  ScopedTimeZone zone("UTC");
  // The reference fails its first allocation, the list; the columns their
  // first block, or their second, after COLUMN_BLOCK_BARS bars.
  std::string path = write_temp_file("bars.csv", many_lines(COLUMN_BLOCK_BARS + 5));
  const LoadHooks failing = {failing_calloc, nullptr, nullptr};
  calloc_successes_left = 0;
  Reference expected = load_reference(path, failing);
  ASSERT_EQ(expected.err, std::string("calloc: ") + strerror(ENOMEM) + "\n");
  for (int successes : {0, 1}) {
    for (const ColumnLoad &load : COLUMN_LOADS) {
      calloc_successes_left = successes;
      EXPECT_EQ(reference_difference(expected, load_columns(load, path, LoadForm::COLUMNS, failing),
                                     LoadForm::COLUMNS),
                "")
          << successes << " allocations before the failure, " << load.name;
    }
  }
  // With times each block takes two allocations: a failure of either.
  for (int successes : {0, 1, 2, 3}) {
    for (const ColumnLoad &load : COLUMN_LOADS) {
      calloc_successes_left = successes;
      EXPECT_EQ(reference_difference(expected,
                                     load_columns(load, path, LoadForm::COLUMNS_AND_TIMES, failing),
                                     LoadForm::COLUMNS_AND_TIMES),
                "")
          << successes << " allocations before the failure, " << load.name << ", with times";
    }
  }
  // Two blocks hold the file.
  calloc_successes_left = 2;
  Loaded loaded = load_columns(COLUMN_LOADS[0], path, LoadForm::COLUMNS, failing);
  EXPECT_TRUE(loaded.ok) << loaded.err;
  EXPECT_EQ(column_bar_count(loaded.columns), COLUMN_BLOCK_BARS + 5);
}

std::vector<std::pair<uint64_t, uint64_t>> progress_calls;

void record_progress(uint64_t bytes_read, uint64_t file_size) {
  progress_calls.emplace_back(bytes_read, file_size);
}

TEST(BarColumns, ProgressCallsAreTheListLoadsOnes) {
  ScopedTimeZone zone("UTC");
  std::string path = write_temp_file("bars.csv", many_lines(150000));
  const LoadHooks hooks = {calloc, record_progress, nullptr};
  // Loads on one thread, whose calls do not depend on the threads' timing.
  for (const ColumnLoad &load : {COLUMN_LOADS[0], COLUMN_LOADS[1]}) {
    progress_calls.clear();
    Loaded listed = load_columns(load, path, LoadForm::LIST, hooks);
    ASSERT_TRUE(listed.ok);
    std::vector<std::pair<uint64_t, uint64_t>> expected = progress_calls;
    // The sequential load calls every 2^16 lines, the parallel one after
    // every piece: more than once either way.
    ASSERT_GT(expected.size(), 1u) << load.name;
    for (LoadForm form : COLUMN_FORMS) {
      progress_calls.clear();
      EXPECT_TRUE(load_columns(load, path, form, hooks).ok);
      EXPECT_EQ(progress_calls, expected) << load.name;
    }
  }
}

}  // namespace
