// The SVG drawings of the HTML report: the diverging net-profit scale and
// its legend, the cell grid of a pair's heatmap, the overview of all pairs
// and the equity chart of a run. Each drawing is one <svg> element appended
// to a string. Labels, titles, links and attributes it is given are written
// as they are: the caller escapes whatever came from outside. Their axes
// take their ticks from axis_ticks.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A point of an equity chart.
struct EquityPoint {
  std::string time;        // "YYYY.MM.DD HH:MM" of the bar
  double equity;
  double peak;             // running maximum of the equity up to this bar
};

// A run's equity as the page draws it.
struct EquityCurve {
  std::string label;       // the run's parameter line, without its line feed
  std::vector<EquityPoint> points;   // in bar order, downsampled
};

// Where a cell's colour goes in a drawing made before the colour scale is
// known: the offset of the two digits of the class's step, left open, and
// the value they will colour.
struct ColourPlaceholder {
  size_t offset;   // of the digits in the drawing
  double value;    // a number
};

// The class that colours a value on the scale: white at zero, reds for
// losses, blues for profits, full colour at and beyond +-limit (limit > 0),
// in 40 steps each way; grey for a value that is not a number.
void append_scale_class(std::string *out, double value, double limit);

// For a drawing made before the scale's limit is known, as the sweep goes
// on: append_colour_placeholder appends the class of a value with its step
// left open, noted in placeholders; append_coloured appends the drawing with
// every placeholder's step written in for the limit, which gives what
// append_scale_class would have.
void append_colour_placeholder(std::string *out, double value,
                               std::vector<ColourPlaceholder> *placeholders);
void append_coloured(std::string *out, const std::string &drawing,
                     const std::vector<ColourPlaceholder> &placeholders, double limit);

// The CSS rules of those classes, for the page's style sheet.
void append_scale_style(std::string *out);

// The scale as a gradient bar with ticks at -limit, -limit/2, 0, limit/2 and
// limit, labelled as money: whole units from a limit of 10 up, else cents.
void append_scale_legend(std::string *out, double limit);

struct GridCell {
  uint32_t column;
  uint32_t row;
  double value;             // coloured on the scale
  bool outlined;
  std::string attributes;   // more attributes of the cell's <rect>, each after a blank;
                            // the cell writes its own unquoted to keep the page small
  std::string title;        // the tooltip
};

// A heatmap of columns x rows; a position without a cell stays grey. The
// cells come row by row, top first.
struct CellGrid {
  std::vector<std::string> column_labels;   // left to right
  std::vector<std::string> row_labels;      // top to bottom
  const char *column_name;
  const char *row_name;
  std::vector<GridCell> cells;
};

// The cells' colours are left open, in placeholders (append_colour_placeholder).
void append_cell_grid(std::string *out, const CellGrid &grid,
                      std::vector<ColourPlaceholder> *placeholders);

// A cell of the overview: a link one x_step wide centred on x, in its row.
struct OverviewCell {
  uint32_t row;
  double x;
  double value;             // coloured on the scale
  std::string href;
  std::string label;        // upper line of the cell
  std::string value_text;   // lower line, in bold
  std::string title;        // the tooltip
};

// Rows of cells placed along a continuous x axis.
struct Overview {
  std::vector<std::string> row_labels;   // top to bottom
  const char *row_name;
  const char *x_name;
  double x_step;                         // > 0
  std::vector<OverviewCell> cells;
};

void append_overview(std::string *out, const Overview &overview, double limit);

// Equity and its running peak over the points (at least one), the drawdown
// between them shaded; dates of a few points on the x axis, money on the y
// axis. The points' times are escaped here.
void append_equity_chart(std::string *out, const std::vector<EquityPoint> &points);
