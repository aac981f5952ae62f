/*
 * Checks the drawings through the text they produce. The scale tests look a value's class up in
 * the generated style sheet, and compare classes filled in later with classes written directly.
 * The chart tests pull the numbers out of the path data to check their bounds and search the
 * output for date labels. The legend, the cell grid and the overview are not drawn here.
 */
#include "results/charts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The colour a value takes on the scale through its class and the scale's
// style sheet.
std::string colour(double value, double limit) {
  std::string name, style;
  append_scale_class(&name, value, limit);
  append_scale_style(&style);
  // The brace right after the name makes the search match the whole class name.
  std::string rule = "." + name + "{fill:";
  size_t at = style.find(rule);
  if (at == std::string::npos) return "no rule for " + name;
  at += rule.size();
  return style.substr(at, style.find('}', at) - at);
}

// The helpers read two hex digits of "#rrggbb", so they don't suit the short "#ccc" of a NaN.
int red(const std::string &c) { return std::stoi(c.substr(1, 2), nullptr, 16); }
int blue(const std::string &c) { return std::stoi(c.substr(5, 2), nullptr, 16); }

TEST(ScaleColour, WhiteAtZeroRedForLossesBlueForProfitsFullBeyondTheLimit) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(colour(0.0, 50.0), "#ffffff");
  for (double value : {5.0, 20.0, 50.0}) {
    SCOPED_TRACE(value);
    EXPECT_GT(blue(colour(value, 50.0)), red(colour(value, 50.0)));
    EXPECT_GT(red(colour(-value, 50.0)), blue(colour(-value, 50.0)));
  }
  EXPECT_EQ(colour(50.0, 50.0), colour(500.0, 50.0));
  EXPECT_EQ(colour(50.0, 50.0), colour(inf, 50.0));
  EXPECT_EQ(colour(-50.0, 50.0), colour(-inf, 50.0));
  EXPECT_NE(colour(50.0, 50.0), colour(-50.0, 50.0));
  EXPECT_NE(colour(25.0, 50.0), colour(50.0, 50.0));
  // At a limit of 50, 25 falls on step 60 and 24 on 59.2, rounded to 59, so this asks that two
  // adjacent steps differ in colour.
  EXPECT_NE(colour(25.0, 50.0), colour(24.0, 50.0));
  EXPECT_EQ(colour(std::numeric_limits<double>::quiet_NaN(), 50.0), "#ccc");
}

// A drawing whose colours are written in once the limit is known says what
// one drawn with the limit says.
TEST(ScaleColour, PlaceholdersFilledLaterGiveTheSameClasses) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0, -0.0, 1e-9, 12.5, -12.5, 49.4, 50.0, 51.0, -inf, inf,
                           std::numeric_limits<double>::quiet_NaN()};
  // The small limit clamps most of the values to the ends, while the large one rounds every finite
  // value to the middle step.
  for (double limit : {0.5, 50.0, 1e6}) {
    SCOPED_TRACE(limit);
    std::string direct, drawing, coloured;
    // Fresh for each limit, because the offsets belong to one drawing string.
    std::vector<ColourPlaceholder> placeholders;
    for (double value : values) {
      direct += "<r class=";
      append_scale_class(&direct, value, limit);
      direct += ">";
      drawing += "<r class=";
      append_colour_placeholder(&drawing, value, &placeholders);
      drawing += ">";
    }
    append_coloured(&coloured, drawing, placeholders, limit);
    EXPECT_EQ(coloured, direct);
  }
}

// Every number of the chart's paths, which all lie in its 640 x 230 box.
std::vector<double> path_numbers(const std::string &svg) {
  std::vector<double> numbers;
  // The leading blank keeps an attribute such as id from matching. The pattern is four characters
  // long, hence the steps of 4 to reach the path data.
  for (size_t at = svg.find(" d=\""); at != std::string::npos; at = svg.find(" d=\"", at + 1)) {
    size_t end = svg.find('"', at + 4);
    std::string d = svg.substr(at + 4, end - at - 4);
    for (char &c : d) {
      // Blanking the command letters and commas leaves numbers a stream can read. Lengths of
      // relative commands such as h and v are collected along with the coordinates.
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-')) c = ' ';
    }
    std::istringstream in(d);
    for (double v; in >> v;) numbers.push_back(v);
  }
  return numbers;
}

// A curve that never moves, or has a single point, or a value that is not a
// number, still draws inside its box.
TEST(EquityChart, DegenerateCurvesDrawInsideTheChart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    const char *name;
    std::vector<EquityPoint> points;
  } cases[] = {
      {"one point", {{"2007.01.02 10:00", 1000.0, 1000.0}}},
      {"flat", {{"2007.01.02 10:00", 1000.0, 1000.0}, {"2007.01.02 11:00", 1000.0, 1000.0}}},
      {"not a number",
       {{"2007.01.02 10:00", 1000.0, 1000.0},
        {"2007.01.03 10:00", nan, 1000.0},
        {"2007.01.04 10:00", 990.0, 1000.0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_equity_chart(&out, c.points);
    std::vector<double> numbers = path_numbers(out);
    EXPECT_FALSE(numbers.empty());
    for (double v : numbers) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 640.0);
    }
    // path_numbers would blank out the letters of a "nan", so the raw text is searched for it.
    EXPECT_EQ(out.find("nan"), std::string::npos);
    EXPECT_NE(out.find("2007.01.02"), std::string::npos);
  }
}

TEST(EquityChart, DatesOfAFewPointsAndTimesWhenTheDatesRepeat) {
  std::vector<EquityPoint> days, hours;
  for (int i = 0; i < 100; ++i) {
    char time[32];
    snprintf(time, sizeof time, "2007.%02d.%02d 10:00", 1 + i / 28, 1 + i % 28);
    // The dates run on by 28 to a month, so point 99 is 2007.04.16 and the labelled points all
    // differ in date. The other series moves by minutes within one day, ending at 01:39, which
    // forces the times into the labels.
    days.push_back({time, 1000.0 + i, 1000.0 + i});
    snprintf(time, sizeof time, "2007.01.02 %02d:%02d", i / 60, i % 60);
    hours.push_back({time, 1000.0 - i, 1000.0});
  }
  std::string out;
  append_equity_chart(&out, days);
  // The angle brackets pin the whole label, so a date followed by a time would not match.
  EXPECT_NE(out.find(">2007.01.01<"), std::string::npos);
  EXPECT_NE(out.find(">2007.04.16<"), std::string::npos);  // the last point
  EXPECT_EQ(out.find("10:00"), std::string::npos);
  out.clear();
  append_equity_chart(&out, hours);
  EXPECT_NE(out.find(">2007.01.02 00:00<"), std::string::npos);
  EXPECT_NE(out.find(">2007.01.02 01:39<"), std::string::npos);
}

}  // namespace
