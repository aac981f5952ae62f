/*
 * Builds the report's SVG as text appended to the caller's string, keeping no state between calls.
 * A value gets its colour in two parts: it is rounded to a numbered step that becomes a class
 * name, and append_scale_style writes the rule giving each step its fill, so a page needs both.
 * The heatmap grid leaves the step's digits open for append_coloured to fill once the limit is
 * known, while the overview takes the limit at once. The equity chart uses no colour scale: it
 * fits the finite values into a padded range and thins its lines before writing them.
 */
#include "results/charts.h"

#include <algorithm>
#include <cmath>

#include "common/text_format.h"
#include "results/axis_ticks.h"
#include "results/html_text.h"

namespace {

struct Rgb {
  int r, g, b;
};

// Diverging stops from -1 (largest loss) through white at 0 to +1.
constexpr Rgb SCALE_STOPS[] = {
    {103, 0, 31},    {178, 24, 43},  {214, 96, 77},  {244, 165, 130}, {255, 255, 255},
    {146, 197, 222}, {67, 147, 195}, {33, 102, 172}, {5, 48, 97},
};
// With nine stops white is the middle one, index 4, which is where step 40 of 0 to 80 lands.
// Adding a stop on one side only would move white away from zero.
constexpr int SCALE_STOP_COUNT = sizeof SCALE_STOPS / sizeof SCALE_STOPS[0];
constexpr const char *NAN_COLOUR = "#ccc";

// Steps of the scale on each side of zero: fine enough to read as smooth,
// and a class name of a few letters names each step's colour.
constexpr int SCALE_STEPS = 40;

// Beyond this share of the limit a cell's text turns white.
constexpr double DARK_SHARE = 0.55;

// Position of a value on the scale, in [-1, 1].
double scale_position(double value, double limit) { return std::clamp(value / limit, -1.0, 1.0); }

void append_stop_colour(std::string *out, const Rgb &c) {
  append_format(out, "#%02x%02x%02x", c.r, c.g, c.b);
}

// A coordinate with one decimal at most: "12", "12.5".
void append_coord(std::string *out, double v) {
  // Rounding to whole tenths first lets the test for a bare integer be exact: 12.04 gives 120 and
  // is written "12". The sign is written apart because -5 / 10 is 0, which would turn -0.5 into
  // "0.5".
  long tenths = std::lround(v * 10.0);
  if (tenths % 10 == 0) {
    append_format(out, "%ld", tenths / 10);
  } else {
    append_format(out, "%s%ld.%ld", tenths < 0 ? "-" : "", std::labs(tenths) / 10,
                  std::labs(tenths) % 10);
  }
}

void append_point(std::string *out, double x, double y) {
  append_coord(out, x);
  out->push_back(',');
  append_coord(out, y);
}

// Indices 0, stride, 2 stride, ... below count.
std::vector<uint32_t> label_indices(size_t count, size_t stride) {
  // The stride must be at least 1, or the loop would not end.
  std::vector<uint32_t> indices;
  for (size_t i = 0; i < count; i += stride) indices.push_back(static_cast<uint32_t>(i));
  return indices;
}

// Path commands through every point ys[i] at x_of(i), first to last or
// last to first, the first one `command`. A point between two of the same
// height, as written, adds nothing to the line and is left out: flat
// stretches of equity and of its peak are common.
template <typename XOf>
void append_polyline(std::string *out, const std::vector<double> &ys, XOf x_of, bool backward,
                     const char *command) {
  const size_t count = ys.size();
  // The loop below counts k in drawing order and this maps it to a point, so the thinning works
  // alike in both directions.
  auto index = [&](size_t k) { return backward ? count - 1 - k : k; };
  auto tenths = [&](size_t k) { return std::lround(ys[index(k)] * 10.0); };
  for (size_t k = 0; k < count; ++k) {
    // Heights are compared as append_coord rounds them, so 10.01, 10.02 and 10.04 all count as 10
    // and the middle one is dropped. The first and last points are kept, which holds the line's
    // full width and keeps k - 1 and k + 1 inside the data.
    if (k != 0 && k + 1 != count && tenths(k) == tenths(k - 1) && tenths(k) == tenths(k + 1)) {
      continue;
    }
    out->append(k == 0 ? command : "L");
    append_point(out, x_of(index(k)), ys[index(k)]);
  }
}

// A number's step on the scale, 0 to 2 * SCALE_STEPS, as the two digits
// of its class.
void scale_step_digits(double value, double limit, char digits[3]) {
  // A value of 25 at a limit of 50 sits at 0.5, and 1.5 * 40 gives step 60. Clamping bounds the
  // step to 0 to 80, so two digits suffice, for infinities too. A NaN has no step; the callers
  // turn it away or never record it.
  long step = std::lround((scale_position(value, limit) + 1.0) * SCALE_STEPS);
  digits[0] = static_cast<char>('0' + step / 10);
  digits[1] = static_cast<char>('0' + step % 10);
  digits[2] = '\0';
}

// Counts bytes, so a label with multibyte characters is taken as wider than it looks and gets more
// room, not less.
size_t longest(const std::vector<std::string> &labels) {
  size_t length = 0;
  for (const std::string &label : labels) length = std::max(length, label.size());
  return length;
}

}  // namespace

void append_scale_class(std::string *out, double value, double limit) {
  if (std::isnan(value)) {
    out->append("kn");
    return;
  }
  char step[3];
  scale_step_digits(value, limit, step);
  out->push_back('k');
  out->append(step, 2);
}

void append_colour_placeholder(std::string *out, double value,
                               std::vector<ColourPlaceholder> *placeholders) {
  // A NaN is grey at any limit, so its class is final now and needs no placeholder.
  if (std::isnan(value)) {
    out->append("kn");
    return;
  }
  out->push_back('k');
  // The offset is taken after the 'k' and before the digits, and counts from the start of the
  // whole string. The drawing later given to append_coloured must therefore be this string from
  // its first byte.
  placeholders->push_back({out->size(), value});
  out->append("00");
}

void append_coloured(std::string *out, const std::string &drawing,
                     const std::vector<ColourPlaceholder> &placeholders, double limit) {
  // done is the end of the drawing copied so far. Placeholders must come in ascending offset, as
  // the unsigned difference below would wrap otherwise; appending them while drawing gives that
  // order. For "k00 k00" the offsets are 1 and 5: "k" is copied, two digits written, done becomes
  // 3, and " k" follows.
  size_t done = 0;
  for (const ColourPlaceholder &placeholder : placeholders) {
    out->append(drawing, done, placeholder.offset - done);
    char step[3];
    scale_step_digits(placeholder.value, limit, step);
    out->append(step, 2);
    done = placeholder.offset + 2;
  }
  out->append(drawing, done, std::string::npos);
}

void append_scale_style(std::string *out) {
  for (int step = 0; step <= 2 * SCALE_STEPS; ++step) {
    // Maps steps 0 to 80 onto the stops 0 to 8. Step 45 gives 4.5, halfway from white to the first
    // blue: red is 255 - 109 * 0.5 = 200.5, rounded to 201.
    double at = static_cast<double>(step) / (2 * SCALE_STEPS) * (SCALE_STOP_COUNT - 1);
    // The last step lands exactly on the last stop; capping low at the last but one keeps low + 1
    // inside the table, with f then 1.
    int low = std::min(static_cast<int>(at), SCALE_STOP_COUNT - 2);
    double f = at - low;
    const Rgb &a = SCALE_STOPS[low];
    const Rgb &b = SCALE_STOPS[low + 1];
    append_format(out, ".k%02d{fill:", step);
    append_stop_colour(out, {static_cast<int>(std::lround(a.r + (b.r - a.r) * f)),
                             static_cast<int>(std::lround(a.g + (b.g - a.g) * f)),
                             static_cast<int>(std::lround(a.b + (b.b - a.b) * f))});
    out->append("}");
  }
  append_format(out, ".kn{fill:%s}", NAN_COLOUR);
}

void append_scale_legend(std::string *out, double limit) {
  constexpr double WIDTH = 480, LEFT = 24, BAR_WIDTH = 432, BAR_TOP = 4, BAR_HEIGHT = 14;
  const int decimals = limit >= 10 ? 0 : 2;
  append_format(out, "<svg class=\"lg\" viewBox=\"0 0 %.0f 40\" role=\"img\">", WIDTH);
  out->append("<defs><linearGradient id=\"scale-gradient\">");
  for (int i = 0; i < SCALE_STOP_COUNT; ++i) {
    append_format(out, "<stop offset=\"%.3f\" stop-color=\"",
                  static_cast<double>(i) / (SCALE_STOP_COUNT - 1));
    append_stop_colour(out, SCALE_STOPS[i]);
    out->append("\"/>");
  }
  out->append("</linearGradient></defs>");
  append_format(out,
                "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" "
                "fill=\"url(#scale-gradient)\" stroke=\"#9aa3ab\" stroke-width=\".5\"/>",
                LEFT, BAR_TOP, BAR_WIDTH, BAR_HEIGHT);
  // The ends of the scale, its halves and zero.
  std::vector<double> ticks = ticks_at_step(-limit, limit, limit / 2);
  // A step of half the limit gives five ticks, so dividing by 4 spreads them over the bar from end
  // to end, 108 units apart. The end labels carry the signs for at or below and at or above
  // because values past the limit share the end colours.
  for (size_t i = 0; i < ticks.size(); ++i) {
    double x = LEFT + BAR_WIDTH * i / 4.0;
    double value = ticks[i];
    append_format(out,
                  "<path class=\"tk\" d=\"M%.0f %.0fv5\"/><text class=\"c\" x=\"%.0f\" y=\"34\">",
                  x, BAR_TOP + BAR_HEIGHT, x);
    if (i == 0) out->append("\xe2\x89\xa4 ");  // at or below
    if (i + 1 == ticks.size()) out->append("\xe2\x89\xa5 ");  // at or above
    if (value > 0) out->push_back('+');
    append_fixed(out, value, decimals);
    out->append("</text>");
  }
  out->append("</svg>");
}

void append_cell_grid(std::string *out, const CellGrid &grid,
                      std::vector<ColourPlaceholder> *placeholders) {
  constexpr double CELL_W = 11, CELL_H = 8, FONT = 8.5, TOP = 2, RIGHT = 14;
  const size_t columns = grid.column_labels.size();
  const size_t rows = grid.row_labels.size();
  // Glyphs of the labels are about 0.56 em wide.
  const double left = 12 + longest(grid.row_labels) * 0.56 * FONT + 4;
  // Labels every so many columns that neighbours don't overlap. Four characters take about 19
  // units, with 5 of spacing 24, which is more than two columns of 11, so every third is labelled.
  // The added 5 keeps the stride at least 1 even when all labels are empty.
  const size_t column_stride =
      static_cast<size_t>(std::ceil((longest(grid.column_labels) * 0.56 * FONT + 5) / CELL_W));
  const size_t row_stride = static_cast<size_t>(std::ceil(FONT * 1.2 / CELL_H));
  const double plot_w = columns * CELL_W, plot_h = rows * CELL_H;
  const double width = left + plot_w + RIGHT, height = TOP + plot_h + 2 * FONT + 9;

  append_format(out, "<svg class=\"hs\" viewBox=\"0 0 %.0f %.1f\">", width, height);
  // Inside this group one unit is one cell, so cells are placed by their bare column and row
  // numbers. The texts are written after it closes, since the uneven scale would stretch their
  // glyphs.
  append_format(out, "<g transform=\"translate(%.1f %.0f) scale(%.0f %.0f)\">", left, TOP, CELL_W,
                CELL_H);
  append_format(out, "<rect class=\"bg\" width=\"%zu\" height=\"%zu\"/>", columns, rows);
  // A group for each row spares every cell its y.
  std::string outline;
  // UINT32_MAX stands for no open group. A group opens whenever the row changes, so cells sorted
  // by row give one group each; unsorted ones would still land right but open more groups.
  uint32_t open_row = UINT32_MAX;
  for (const GridCell &cell : grid.cells) {
    if (cell.row != open_row) {
      if (open_row != UINT32_MAX) out->append("</g>");
      out->append("<g transform=\"translate(0 ");
      append_unsigned(out, cell.row);
      out->append(")\">");
      open_row = cell.row;
    }
    out->append("<rect x=");
    append_unsigned(out, cell.column);
    out->append(" width=1 height=1 class=");
    append_colour_placeholder(out, cell.value, placeholders);
    out->append(cell.attributes);
    out->append("><title>");
    out->append(cell.title);
    out->append("</title></rect>");
    // Outlines are gathered into one path written after all the cells, so that no neighbouring
    // cell paints over them. The path lies outside the row groups and so needs the row in its
    // coordinates.
    if (cell.outlined) {
      outline.push_back('M');
      append_unsigned(&outline, cell.column);
      outline.push_back(' ');
      append_unsigned(&outline, cell.row);
      outline.append("h1v1h-1z");
    }
  }
  if (open_row != UINT32_MAX) out->append("</g>");
  if (!outline.empty()) {
    out->append("<path class=\"ol\" d=\"");
    out->append(outline);
    out->append("\"/>");
  }
  out->append("</g>");

  for (uint32_t row : label_indices(rows, row_stride)) {
    out->append("<text class=\"r\" x=\"");
    append_coord(out, left - 3);
    out->append("\" y=\"");
    append_coord(out, TOP + (row + 0.5) * CELL_H);
    out->append("\">");
    out->append(grid.row_labels[row]);
    out->append("</text>");
  }
  const double label_y = TOP + plot_h + FONT + 1;
  for (uint32_t column : label_indices(columns, column_stride)) {
    out->append("<text class=\"c\" x=\"");
    append_coord(out, left + (column + 0.5) * CELL_W);
    out->append("\" y=\"");
    append_coord(out, label_y);
    out->append("\">");
    out->append(grid.column_labels[column]);
    out->append("</text>");
  }
  out->append("<text class=\"an c\" x=\"");
  append_coord(out, left + plot_w / 2);
  out->append("\" y=\"");
  append_coord(out, label_y + FONT + 2);
  out->append("\">");
  out->append(grid.column_name);
  out->append("</text><text class=\"an c\" transform=\"translate(6 ");
  append_coord(out, TOP + plot_h / 2);
  out->append(") rotate(-90)\">");
  out->append(grid.row_name);
  out->append("</text></svg>");
}

void append_overview(std::string *out, const Overview &overview, double limit) {
  constexpr double WIDTH = 1200, LEFT = 72, RIGHT = 8, TOP = 20, ROW_H = 40, GAP = 2;
  double x_low = overview.cells.empty() ? 0.0 : overview.cells[0].x, x_high = x_low;
  for (const OverviewCell &cell : overview.cells) {
    x_low = std::min(x_low, cell.x);
    x_high = std::max(x_high, cell.x);
  }
  // Half a step on each side makes room for the outer cells' full width. It also keeps the range
  // above zero with a single cell or none, so the scale below doesn't divide by zero. Centres from
  // 1000 to 1700 at a step of 100 span 950 to 1750, at 1.4 units each.
  x_low -= overview.x_step / 2;
  x_high += overview.x_step / 2;
  const double plot_w = WIDTH - LEFT - RIGHT;
  const double scale = plot_w / (x_high - x_low);
  const double plot_bottom = TOP + overview.row_labels.size() * ROW_H;
  auto x_of = [&](double x) { return LEFT + (x - x_low) * scale; };

  append_format(out, "<svg class=\"ov\" viewBox=\"0 0 %.0f %.0f\">", WIDTH, plot_bottom + 40);
  out->append("<text class=\"an r\" x=\"");
  append_coord(out, LEFT - 10);
  out->append("\" y=\"10\">");
  out->append(overview.row_name);
  out->append("</text>");
  for (size_t row = 0; row < overview.row_labels.size(); ++row) {
    out->append("<text class=\"r\" x=\"");
    append_coord(out, LEFT - 10);
    out->append("\" y=\"");
    append_coord(out, TOP + (row + 0.5) * ROW_H);
    out->append("\">");
    out->append(overview.row_labels[row]);
    out->append("</text>");
  }
  // The gap is taken from the width here and half of it added to each cell's x and y, which leaves
  // it evenly between neighbours.
  const double cell_w = overview.x_step * scale - GAP;
  for (const OverviewCell &cell : overview.cells) {
    double x = x_of(cell.x - overview.x_step / 2) + GAP / 2;
    double y = TOP + cell.row * ROW_H + GAP / 2;
    bool dark =
        !std::isnan(cell.value) && std::fabs(scale_position(cell.value, limit)) > DARK_SHARE;
    out->append("<a href=\"");
    out->append(cell.href);
    out->append("\"><title>");
    out->append(cell.title);
    out->append("</title><rect x=\"");
    append_coord(out, x);
    out->append("\" y=\"");
    append_coord(out, y);
    out->append("\" width=\"");
    append_coord(out, cell_w);
    append_format(out, "\" height=\"%.0f\" class=\"", ROW_H - GAP);
    append_scale_class(out, cell.value, limit);
    append_format(out, "\"/><text class=\"c tl%s\" x=\"", dark ? " dk" : "");
    append_coord(out, x + cell_w / 2);
    out->append("\" y=\"");
    append_coord(out, y + 13);
    out->append("\">");
    out->append(cell.label);
    append_format(out, "</text><text class=\"c tv%s\" x=\"", dark ? " dk" : "");
    append_coord(out, x + cell_w / 2);
    out->append("\" y=\"");
    append_coord(out, y + 29);
    out->append("\">");
    out->append(cell.value_text);
    out->append("</text></a>");
  }
  AxisTicks ticks = axis_ticks(x_low, x_high, 10);
  for (double tick : ticks.values) {
    out->append("<path class=\"tk\" d=\"M");
    append_point(out, x_of(tick), plot_bottom + 2);
    out->append("v5\"/><text class=\"c\" x=\"");
    append_coord(out, x_of(tick));
    out->append("\" y=\"");
    append_coord(out, plot_bottom + 19);
    out->append("\">");
    append_fixed(out, tick, ticks.decimals);
    out->append("</text>");
  }
  out->append("<text class=\"an c\" x=\"");
  append_coord(out, LEFT + plot_w / 2);
  out->append("\" y=\"");
  append_coord(out, plot_bottom + 36);
  out->append("\">");
  out->append(overview.x_name);
  out->append("</text></svg>");
}

void append_equity_chart(std::string *out, const std::vector<EquityPoint> &points) {
  constexpr double WIDTH = 640, HEIGHT = 230, LEFT = 58, RIGHT = 14, TOP = 10, BOTTOM = 26;
  const double plot_w = WIDTH - LEFT - RIGHT, plot_h = HEIGHT - TOP - BOTTOM;
  // Starting from reversed infinities, low stays above high when no value is finite, which the
  // test after the loop turns into the range 0 to 1.
  double low = INFINITY, high = -INFINITY;
  for (const EquityPoint &p : points) {
    for (double v : {p.equity, p.peak}) {
      if (!std::isfinite(v)) continue;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  if (!(low <= high)) low = 0, high = 1;
  // A flat curve gets a range of its own, or y_of would divide by zero: 1000 throughout becomes
  // 999 to 1001, then 998.88 to 1001.12 with the padding.
  if (high - low < 1e-9) low -= 1, high += 1;
  double pad = (high - low) * 0.06;
  low -= pad;
  high += pad;
  const size_t n = points.size();
  // A single point sits in the middle, as n - 1 would be zero.
  auto x_of = [&](size_t i) { return n < 2 ? LEFT + plot_w / 2 : LEFT + plot_w * i / (n - 1); };
  // Higher values get smaller y, since SVG counts downwards. A value that isn't finite is drawn at
  // the bottom, so no "nan" reaches a path.
  auto y_of = [&](double v) {
    return TOP +
           plot_h * (high - (std::isfinite(v) ? std::clamp(v, low, high) : low)) / (high - low);
  };

  append_format(out, "<svg class=\"eqc\" viewBox=\"0 0 %.0f %.0f\">", WIDTH, HEIGHT);
  AxisTicks ticks = axis_ticks(low, high, 5);
  for (double tick : ticks.values) {
    out->append("<path class=\"gl\" d=\"M");
    append_point(out, LEFT, y_of(tick));
    append_format(out, "h%.0f\"/><text class=\"r\" x=\"", plot_w);
    append_coord(out, LEFT - 5);
    out->append("\" y=\"");
    append_coord(out, y_of(tick));
    out->append("\">");
    append_fixed(out, tick, ticks.decimals);
    out->append("</text>");
  }
  // A few evenly spaced points name their dates; their times too when two of
  // the dates would read alike.
  std::vector<size_t> tick_points;
  constexpr size_t DATE_TICKS = 6;
  // Spreads up to six ticks from the first point to the last: 100 points give 0, 20, 40, 59, 79
  // and 99. With few points the rounding repeats indices, and since they never decrease, comparing
  // with the last one kept drops the repeats.
  for (size_t k = 0; k < DATE_TICKS; ++k) {
    size_t i =
        n < 2
            ? 0
            : static_cast<size_t>(std::lround(static_cast<double>(k) * (n - 1) / (DATE_TICKS - 1)));
    if (tick_points.empty() || tick_points.back() != i) tick_points.push_back(i);
  }
  bool same_date = false;
  for (size_t k = 1; k < tick_points.size(); ++k) {
    // Comparing neighbours is enough because the points are in bar order. One repeated date
    // switches every label to its full time.
    same_date |=
        points[tick_points[k]].time.substr(0, 10) == points[tick_points[k - 1]].time.substr(0, 10);
  }
  for (size_t k = 0; k < tick_points.size(); ++k) {
    size_t i = tick_points[k];
    const char *anchor = tick_points.size() == 1       ? "c"
                         : k == 0                      ? "s"
                         : k + 1 == tick_points.size() ? "e"
                                                       : "c";
    out->append("<path class=\"tk\" d=\"M");
    append_point(out, x_of(i), TOP + plot_h);
    append_format(out, "v4\"/><text class=\"%s\" x=\"", anchor);
    append_coord(out, x_of(i));
    out->append("\" y=\"");
    append_coord(out, HEIGHT - 8);
    out->append("\">");
    append_escaped(out, same_date ? points[i].time : points[i].time.substr(0, 10));
    out->append("</text>");
  }

  std::vector<double> peak_y(n), equity_y(n);
  for (size_t i = 0; i < n; ++i) {
    peak_y[i] = y_of(points[i].peak);
    equity_y[i] = y_of(points[i].equity);
  }
  std::string peak, equity;
  append_polyline(&peak, peak_y, x_of, false, "M");
  append_polyline(&equity, equity_y, x_of, false, "M");
  // The drawdown: along the peak, then back along the equity.
  out->append("<path class=\"dd\" d=\"");
  out->append(peak);
  // Starting with "L" instead of "M" joins the way back to the peak's end, so both lines bound a
  // single area that Z closes.
  append_polyline(out, equity_y, x_of, true, "L");
  out->append("Z\"/><path class=\"pk\" d=\"");
  out->append(peak);
  out->append("\"/><path class=\"eq\" d=\"");
  out->append(equity);
  out->append("\"/>");
  append_format(out,
                "<rect class=\"fr\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/></svg>",
                LEFT, TOP, plot_w, plot_h);
}
