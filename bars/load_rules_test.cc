// The range tests and the reports shared by both loads. Bars that the loads
// give have every calendar field normalised, so the month, day, hour and
// minute bounds are reached only here.
#include "bars/load_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A bar that passes every test: Tuesday 2007-01-02 10:30.
Bar kept_bar() {
  Bar bar = {};
  bar.time.tm_year = 107;
  bar.time.tm_mon = 0;
  bar.time.tm_mday = 2;
  bar.time.tm_wday = 2;
  bar.time.tm_hour = 10;
  bar.time.tm_min = 30;
  return bar;
}

TEST(BarInRange, EveryFieldAtAndPastItsBounds) {
  struct {
    int tm::*field;
    const char *name;
    int lowest;
    int highest;
  } fields[] = {
      {&tm::tm_year, "year", 99, 107},   // the built-in years 1999-2007
      {&tm::tm_mon, "month", 0, 11},
      {&tm::tm_mday, "day", 1, 31},
      {&tm::tm_wday, "weekday", 1, 5},
      {&tm::tm_hour, "hour", 0, 23},
      {&tm::tm_min, "minute", 0, 59},
  };
  ASSERT_TRUE(bar_in_range(kept_bar()));
  for (const auto &f : fields) {
    SCOPED_TRACE(f.name);
    for (int value : {f.lowest, f.highest}) {
      Bar bar = kept_bar();
      bar.time.*f.field = value;
      EXPECT_TRUE(bar_in_range(bar)) << value;
    }
    for (int value : {f.lowest - 1, f.highest + 1}) {
      Bar bar = kept_bar();
      bar.time.*f.field = value;
      EXPECT_FALSE(bar_in_range(bar)) << value;
    }
  }
}

TEST(BarInRange, KeptYearsGivenByTheCaller) {
  const KeptYears one_year = {2003, 2003};
  Bar bar = kept_bar();
  for (int year : {2002, 2003, 2004}) {
    bar.time.tm_year = year - 1900;
    EXPECT_EQ(bar_in_range(bar, one_year), year == 2003) << year;
  }
}

TEST(LoadReports, OutOfMemoryInPerrorFormAndParseFailureAsRead) {
  const std::string expected = std::string("calloc: ") + strerror(ENOMEM) +
                               "\nFailed to parse: Date,Time\n" +
                               "Failed to parse: no line feed" + "fopen: " + strerror(ENOENT) +
                               "\n";
  auto report_all = [](const LoadHooks &hooks) {
    errno = 0;
    report_out_of_memory(hooks);
    EXPECT_EQ(errno, ENOMEM);
    report_parse_failure(hooks, "Date,Time\n");
    report_parse_failure(hooks, "no line feed");
    errno = ENOENT;
    report_failed_call(hooks, "fopen");
  };
  // On standard error by default, into the hooks' stream when given.
  testing::internal::CaptureStderr();
  report_all(DEFAULT_LOAD_HOOKS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  testing::internal::CaptureStderr();
  report_all({calloc, nullptr, stream});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  fclose(stream);
  EXPECT_EQ(std::string(text, size), expected);
  free(text);
}

}  // namespace
