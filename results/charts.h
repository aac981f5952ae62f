// The SVG drawings of the HTML report: the diverging net-profit scale and
// its legend, the cell grid of a pair's heatmap, the overview of all pairs
// and the equity chart of a run. Each drawing is one <svg> element appended
// to a string. Labels, titles, links and attributes it is given are written
// as they are: the caller escapes whatever came from outside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/html_report.h"

// The class that colours a value on the scale: white at zero, reds for
// losses, blues for profits, full colour at and beyond +-limit (limit > 0),
// in 40 steps each way; grey for a value that is not a number.
void append_scale_class(std::string *out, double value, double limit);

// For a drawing made before the scale's limit is known, as the sweep goes
// on: append_colour_slot appends the class of a value with its step left
// open, noted in slots; append_coloured appends the drawing with every
// slot's step written in for the limit, which gives what append_scale_class
// would have. (ColourSlot is in html_report.h.)
void append_colour_slot(std::string *out, double value, std::vector<ColourSlot> *slots);
void append_coloured(std::string *out, const std::string &drawing,
                     const std::vector<ColourSlot> &slots, double limit);

// The CSS rules of those classes, for the page's style sheet.
void append_scale_style(std::string *out);

// The scale as a gradient bar with ticks at -limit, -limit/2, 0, limit/2 and
// limit, labelled with `decimals` digits.
void append_scale_legend(std::string *out, double limit, int decimals);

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

// The cells' colours are left open, in slots (append_colour_slot).
void append_cell_grid(std::string *out, const CellGrid &grid, std::vector<ColourSlot> *slots);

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
