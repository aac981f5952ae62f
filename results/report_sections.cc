/*
 * Builds the sweep page's HTML by appending markup to a string the caller owns, from figures
 * already worked out in ReportData. Indexes tie the data together: one run index serves runs,
 * figures and pair_of_run, one pair index serves pairs and best_of_pair, and NO_RUN stands for an
 * absent run or pair. Sections link to a pair through append_pair_id, so their links agree with
 * one another. Most functions append a complete section, but append_best_runs_heading leaves one
 * open that append_top_runs closes, so those two must be called in that order. The colour scale
 * rests on data.limit throughout, which lets one legend speak for the overview and the heatmaps.
 */
#include "results/report_sections.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/text_format.h"
#include "results/downsample.h"
#include "results/html_text.h"

namespace {

// An upper bound: with fewer reported runs the table is shorter. The tests spell the number out as
// 20 rows, so a change here has to reach them too.
constexpr size_t TOP_RUN_COUNT = 20;

// The distinct values of one parameter over the runs, ascending.
template <typename Field>
std::vector<double> distinct_values(const std::vector<RunRecord> &runs, Field field) {
  // Runs in sweep order repeat the outer loops' values: a value like the one
  // before it is left out before the sort.
  std::vector<double> values;
  for (const RunRecord &run : runs) {
    // The field is a pointer to a member of the parameters, either a double or a count; the cast
    // lets one vector of doubles hold both.
    double value = static_cast<double>(run.params.*field);
    // Runs with 1, 1, 2, 2, 1, 1 leave 1, 2, 1 here, and the sort and unique below reduce that to
    // 1, 2. The empty test has to come first, as back() needs an element.
    if (values.empty() || values.back() != value) values.push_back(value);
  }
  // std::unique drops only equal neighbours, so the sort must come before it; it also puts the
  // lowest value at the front and the highest at the back for the caller.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// The ends are rounded to the given decimals but the count is of exact doubles, so two values that
// differ only beyond the last decimal print alike and still count as two.
template <typename Field>
void append_parameter_range(std::string *out, const std::vector<RunRecord> &runs, const char *name,
                            Field field, int decimals) {
  std::vector<double> values = distinct_values(runs, field);
  append_format(out, "<span class=\"pv\">%s ", name);
  // Without runs there is no front or back to read, so a dash takes the place of the range.
  if (values.empty()) {
    out->append("&ndash;");
  } else {
    append_fixed(out, values.front(), decimals);
    // A parameter that the grid holds fixed shows its one value alone; 0.0003, 0.0008 and 0.0013
    // show as 0.0003 to 0.0013 with a count of 3 values.
    if (values.size() > 1) {
      out->append(" &hellip; ");
      append_fixed(out, values.back(), decimals);
      append_format(out, " <span class=\"mut\">(%zu values)</span>", values.size());
    }
  }
  out->append("</span> ");
}

// Picks how append_top_runs prints a value: THRESHOLD with four decimals, MONEY and RATIO with
// two, COUNT with none and FLAG as yes or no. The data-v attribute holds the unrounded number
// whatever the form.
enum class Form { THRESHOLD, MONEY, RATIO, COUNT, FLAG };

// A column of the best-runs table, named and ordered as in the CSV.
struct RunColumn {
  // More than a heading: append_top_runs finds the column to mark as sorted by the name
  // net_profit, so renaming that one means changing the comparison there.
  const char *name;
  Form form;
  // A plain function pointer, so the lambdas in the table can't capture anything. Each result is a
  // double, which is why counts are cast and flags become 1 or 0.
  double (*value)(const RunRecord &run, const RunFigures &figures);
};

// The order matters beyond looks. The column at index 0 gets the link to the run's heatmap, so
// t_small must stay first, and the tests expect 20 columns with net_profit at index 15.
constexpr RunColumn RUN_COLUMNS[] = {
    {"t_small", Form::THRESHOLD,
     [](const RunRecord &r, const RunFigures &) { return r.params.t_small; }},
    {"t_large", Form::THRESHOLD,
     [](const RunRecord &r, const RunFigures &) { return r.params.t_large; }},
    {"sl", Form::THRESHOLD, [](const RunRecord &r, const RunFigures &) { return r.params.sl; }},
    {"tp", Form::THRESHOLD, [](const RunRecord &r, const RunFigures &) { return r.params.tp; }},
    {"tcto", Form::COUNT,
     [](const RunRecord &r, const RunFigures &) { return double(r.params.tcto); }},
    {"tmeo", Form::THRESHOLD, [](const RunRecord &r, const RunFigures &) { return r.params.tmeo; }},
    {"tctc", Form::COUNT,
     [](const RunRecord &r, const RunFigures &) { return double(r.params.tctc); }},
    {"tmec", Form::THRESHOLD, [](const RunRecord &r, const RunFigures &) { return r.params.tmec; }},
    {"balance", Form::MONEY,
     [](const RunRecord &r, const RunFigures &) { return r.account.balance; }},
    {"min_equity", Form::MONEY,
     [](const RunRecord &r, const RunFigures &) { return r.account.min_equity; }},
    {"max_equity", Form::MONEY,
     [](const RunRecord &r, const RunFigures &) { return r.account.max_equity; }},
    {"max_drawdown", Form::MONEY,
     [](const RunRecord &r, const RunFigures &) { return r.account.max_drawdown; }},
    {"trades", Form::COUNT,
     [](const RunRecord &r, const RunFigures &) { return double(r.account.trades); }},
    {"gross_profit", Form::MONEY,
     [](const RunRecord &r, const RunFigures &) { return r.account.gross_profit; }},
    {"gross_loss", Form::MONEY,
     [](const RunRecord &r, const RunFigures &) { return r.account.gross_loss; }},
    {"net_profit", Form::MONEY,
     [](const RunRecord &, const RunFigures &f) { return f.net_profit; }},
    {"profit_factor", Form::RATIO,
     [](const RunRecord &, const RunFigures &f) { return f.profit_factor; }},
    {"expected_payoff", Form::MONEY,
     [](const RunRecord &, const RunFigures &f) { return f.expected_payoff; }},
    {"reported", Form::FLAG,
     [](const RunRecord &r, const RunFigures &) { return r.reported ? 1.0 : 0.0; }},
    {"stopped_out", Form::FLAG,
     [](const RunRecord &r, const RunFigures &) { return r.account.stopped_out ? 1.0 : 0.0; }},
};

// Takes its ends from the same data.limit that later colours the overview and the heatmaps; a
// different limit in either place would make the legend misstate the colours.
void append_legend(std::string *out, const ReportData &data) {
  out->append("<div class=\"lgbar\" id=\"legend\">");
  append_scale_legend(out, data.limit);
  out->append("<span>Net profit of a run: red a loss, blue a profit");
  // The clause appears only when some run falls outside the scale, with the verb matched to the
  // number: "1 run lies", "2 runs lie".
  if (data.beyond_limit != 0) {
    out->append("; ");
    append_count(out, data.beyond_limit);
    out->append(data.beyond_limit == 1 ? " run lies" : " runs lie");
    out->append(" beyond the ends and takes their colour");
  }
  out->append(
      ".</span><span><span class=\"sw\"></span>reported run</span>"
      "<span><span class=\"sw na\"></span>"
      "not a number</span></div>");
}

// The x step of the overview: the smallest gap between two t_large values of
// one t_small, so that no two cells of a row overlap.
double overview_step(const std::vector<PairRecord> &pairs) {
  // Infinity means that no gap has been found yet; any real gap is smaller, and isfinite tells the
  // two cases apart after the loops.
  double step = INFINITY;
  for (size_t a = 0; a < pairs.size(); ++a) {
    for (size_t b = a + 1; b < pairs.size(); ++b) {
      double gap = std::fabs(pairs[b].t_large - pairs[a].t_large);
      // Only pairs in the same row can overlap. With t_small/t_large of 0.0002/0.0012,
      // 0.0002/0.0017 and 0.0005/0.0015 the step is 0.0005, though the third pair lies closer to
      // both others. A zero gap is skipped, as it would give cells no width.
      if (pairs[a].t_small == pairs[b].t_small && gap > 0) step = std::min(step, gap);
    }
  }
  if (std::isfinite(step)) return step;
  // One pair to each t_small: any gap between t_large values will do.
  for (size_t a = 0; a < pairs.size(); ++a) {
    for (size_t b = a + 1; b < pairs.size(); ++b) {
      double gap = std::fabs(pairs[b].t_large - pairs[a].t_large);
      // For the two pairs 0.0002/0.0012 and 0.0005/0.0015 the first search finds nothing, and this
      // one gives a step of about 0.0003.
      if (gap > 0) step = std::min(step, gap);
    }
  }
  // A single pair, or pairs that all have the same t_large, offer no gap at all; the fixed step
  // keeps the cell width finite and above zero.
  return std::isfinite(step) ? step : 0.001;
}

// Turns each pair into one cell: its row from t_small, its place across from t_large and its
// colour value from the pair's best run. The drawing is left to append_overview once all labels
// and cells are in place.
void append_overview_section(std::string *out, const ReportData &data) {
  out->append("<section>");
  // The early return has to close the section opened just above, or the heatmaps would end up
  // nested inside it.
  if (data.pairs.empty()) {
    out->append("<p class=\"empty\">The grid has no threshold pair.</p></section>");
    return;
  }
  Overview overview{{}, "t_small", "t_large", overview_step(data.pairs), {}};
  std::vector<double> smalls;
  for (const PairRecord &pair : data.pairs) smalls.push_back(pair.t_small);
  // Sorted and without duplicates, this list defines the rows: the labels are filled in its order
  // and each cell's row is a position in it, so both must use the same finished list.
  std::sort(smalls.begin(), smalls.end());
  smalls.erase(std::unique(smalls.begin(), smalls.end()), smalls.end());
  for (double t : smalls) {
    std::string label;
    append_fixed(&label, t, 4);
    overview.row_labels.push_back(label);
  }
  for (size_t p = 0; p < data.pairs.size(); ++p) {
    const PairRecord &pair = data.pairs[p];
    size_t best = data.best_of_pair[p];
    OverviewCell cell;
    // Finds an exact match, because every pair's t_small was put into the list. With rows 0.0002
    // and 0.0005, a pair at 0.0005 gets row 1.
    cell.row = static_cast<uint32_t>(std::lower_bound(smalls.begin(), smalls.end(), pair.t_small) -
                                     smalls.begin());
    cell.x = pair.t_large;
    // NO_RUN isn't a valid index into figures, so the test must come before the lookup. A pair
    // without a best run gets NaN, which the legend shows as "not a number".
    cell.value = best == NO_RUN ? NAN : data.figures[best].net_profit;
    cell.href = "#";
    append_pair_id(&cell.href, p);
    append_fixed(&cell.label, pair.t_large, 4);
    size_t reported = 0;
    // A pair's runs lie next to each other in data.runs, from first_run up to but not including
    // first_run + run_count. Each reported flag adds 0 or 1.
    for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
      reported += data.runs[i].reported;
    }
    cell.title = "T ";
    append_pair_thresholds(&cell.title, pair, "/");
    if (best == NO_RUN) {
      cell.value_text = "no runs";
    } else {
      append_signed_money(&cell.value_text, cell.value);
      cell.title += "\nbest net profit ";
      append_fixed(&cell.title, cell.value, 2);
      cell.title += " at TMEO ";
      append_fixed(&cell.title, data.runs[best].params.tmeo, 4);
      cell.title += " TMEC ";
      append_fixed(&cell.title, data.runs[best].params.tmec, 4);
      append_format(&cell.title, "\n%zu of %zu runs reported", reported, pair.run_count);
    }
    // The move is allowed because the cell is built afresh for every pair and not read again after
    // this.
    overview.cells.push_back(std::move(cell));
  }
  out->append(
      "<p>The highest net profit of each threshold pair&#39;s runs, placed by t_small "
      "(rows) and t_large (across). A click on a pair opens its heatmap below.</p><figure>");
  append_overview(out, overview, data.limit);
  out->append("</figure></section>");
}

// The drawings come in with placeholders where colours belong; append_coloured fills them in with
// data.limit, so the heatmaps end up on the legend's scale.
void append_pair_heatmaps(std::string *out, const ReportData &data,
                          const std::vector<PairHeatmap> &heatmaps) {
  out->append(
      "<section id=\"pairs\"><h2>Heatmaps per threshold pair</h2>"
      "<p>Net profit of every run of a pair by tmeo (rows) and tmec (columns), on the scale "
      "of the legend; reported runs are outlined. Hovering over a cell shows its run.");
  bool shared = false;
  // One pair with several runs to a cell is enough to add the sentence, which then stands once for
  // the whole section.
  for (const PairRecord &pair : data.pairs) shared |= pair_varies_beyond_cell(data.runs, pair);
  if (shared) {
    out->append(" Where several runs share a cell, it shows the one of highest net profit.");
  }
  out->append("</p><div class=\"maps\">");
  for (const PairHeatmap &heatmap : heatmaps) {
    append_coloured(out, heatmap.drawing, heatmap.placeholders, data.limit);
  }
  out->append("</div></section>");
}

// The pair of the best reported run, else of the run of highest net profit.
size_t notable_pair(const ReportData &data) {
  // Asking for one run gives the top reported run, by the same ranking that orders the best-runs
  // table, so both sections agree on which run is best.
  std::vector<size_t> best = best_reported_runs(data.runs, 1);
  size_t run = best.empty() ? NO_RUN : best[0];
  if (run == NO_RUN) {
    for (size_t i = 0; i < data.runs.size(); ++i) {
      // The NO_RUN test lets the first run in unconditionally and must stay on the left, since it
      // keeps figures[run] from being read before a run has been chosen.
      if (run == NO_RUN || higher_net(data.figures[i].net_profit, data.figures[run].net_profit)) {
        run = i;
      }
    }
  }
  // The result is a pair index, not a run index, though NO_RUN marks absence for both. It also
  // comes back when the chosen run belongs to no pair.
  return run == NO_RUN ? NO_RUN : data.pair_of_run[run];
}

// Indexed by the context's weekday, with 0 for Sunday, which fits the key below where 1 is Monday
// and 5 is Friday.
const char *const WEEKDAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// data-v holds the unrounded value without its unit, so rows can be ordered by number even where
// the rounded texts are equal. The unit is appended unescaped and must therefore be valid HTML
// text; the callers pass "%" or nothing.
void append_number_cell(std::string *out, double value, int decimals, const char *unit) {
  out->append("<td data-v=\"");
  append_shortest_double(out, value);
  out->append("\">");
  append_fixed(out, value, decimals);
  out->append(unit);
  out->append("</td>");
}

// What the notable contexts' columns hold.
constexpr const char *NOTABLE_KEY =
    "<dl class=\"key\">"
    "<dt>weekday, hour</dt><dd>of the bar that moved: weekday 1 = Monday &hellip; 5 = Friday, "
    "hour 0&ndash;23</dd>"
    "<dt>oldest, middle, newest</dt><dd>classes of the three bars before it, oldest first: "
    "0 strong up, 1 up, 2 flat, 3 down, 4 strong down</dd>"
    "<dt>count</dt><dd>samples in the context</dd>"
    "<dt>up share, down share</dt><dd>the summed rises and the summed falls, each as a share of "
    "all movement</dd>"
    "<dt>up rate, down rate</dt><dd>the samples that rose and that fell, as a share of the "
    "count</dd>"
    "<dt>mean move</dt><dd>mean change of the close, price units</dd></dl>";

}  // namespace

// The rows of files, grid, parameters and reported runs must go in between append_header_start and
// append_header_end; the links follow once the header is closed.
void append_sweep_header(std::string *out, std::span<const ReportFile> files,
                         const std::string &time_zone, double run_seconds,
                         const std::string &version, const ReportData &data,
                         bool links_overfitting) {
  append_header_start(out, "Pattern sweep report", files);
  for (size_t i = 0; i < files.size(); ++i) {
    // A single file serves for both learning and trading and is labelled so; otherwise index 0 is
    // the learning file and any later one a trading file, so the caller's order decides the
    // labels.
    append_file_row(out,
                    files.size() == 1 ? "Learning and trading file"
                    : i == 0          ? "Learning file"
                                      : "Trading file",
                    files[i]);
  }
  append_time_zone_row(out, time_zone);
  out->append("<dt>Grid</dt><dd>");
  append_count(out, data.runs.size());
  out->append(data.runs.size() == 1 ? " run over " : " runs over ");
  append_count(out, data.pairs.size());
  out->append(data.pairs.size() == 1 ? " threshold pair" : " threshold pairs");
  out->append("</dd><dt>Parameters</dt><dd>");
  // The member pointer chooses the field. The two counts, tcto and tctc, are printed without
  // decimals, the thresholds with four.
  append_parameter_range(out, data.runs, "t_small", &StrategyParams::t_small, 4);
  append_parameter_range(out, data.runs, "t_large", &StrategyParams::t_large, 4);
  append_parameter_range(out, data.runs, "sl", &StrategyParams::sl, 4);
  append_parameter_range(out, data.runs, "tp", &StrategyParams::tp, 4);
  append_parameter_range(out, data.runs, "tcto", &StrategyParams::tcto, 0);
  append_parameter_range(out, data.runs, "tmeo", &StrategyParams::tmeo, 4);
  append_parameter_range(out, data.runs, "tctc", &StrategyParams::tctc, 0);
  append_parameter_range(out, data.runs, "tmec", &StrategyParams::tmec, 4);
  out->append("</dd><dt>Reported runs</dt><dd>");
  append_count(out, data.reported_count);
  // An empty grid would divide by zero. Starting with 100.0 makes the whole calculation floating
  // point: 2 reported runs of 12 give 16.7%.
  if (!data.runs.empty()) {
    append_format(out, " <span class=\"mut\">(%.1f%% of the runs)</span>",
                  100.0 * data.reported_count / data.runs.size());
  }
  out->append("</dd>");
  append_header_end(out, run_seconds, version);
  out->append(
      "<nav><a href=\"#best\">Best runs</a><a href=\"#equity\">Equity curves</a>"
      "<a href=\"#grid\">Net profit by pair</a><a href=\"#pairs\">Heatmaps per pair</a>");
  // The link depends on the caller's flag because that section isn't on every page, and the link
  // would otherwise lead nowhere.
  if (links_overfitting) out->append("<a href=\"#overfitting\">Overfitting</a>");
  out->append("<a href=\"#contexts\">Notable contexts</a></nav>");
}

// Leaves the section open so that the verdict can be put in before append_top_runs adds the table
// and the closing tag.
void append_best_runs_heading(std::string *out) {
  out->append("<section id=\"best\"><h2>Best runs</h2>");
}

// Closes the section that append_best_runs_heading opened, on the path without reported runs as
// well as after the table.
void append_top_runs(std::string *out, const ReportData &data) {
  std::vector<size_t> best = best_reported_runs(data.runs, TOP_RUN_COUNT);
  if (best.empty()) {
    out->append(
        "<p class=\"empty\" id=\"no-top-runs\">No run met the reporting rule, so there "
        "are no best runs to list.</p></section>");
    return;
  }
  // The first number is that of the rows listed, the second that of all reported runs: with 30
  // reported it says 20 of 30, with 7 it says 7 of 7.
  append_format(out, "<p>The %zu reported runs of highest net profit", best.size());
  out->append(" (of ");
  append_count(out, data.reported_count);
  out->append(
      " reported). Money in account currency, thresholds in price units. "
      "A click on a column header sorts by it, highest first; a second click reverses."
      " A t_small value leads to the heatmap of the run&#39;s pair.</p>"
      "<div class=\"wide\"><table id=\"top-runs\" class=\"sort\"><thead><tr>");
  for (const RunColumn &column : RUN_COLUMNS) {
    // The rows start out by net profit, highest first, and aria-sort states that order. The
    // string_view makes the comparison one of text; two const char pointers would be compared by
    // address.
    out->append(std::string_view(column.name) == "net_profit" ? "<th aria-sort=\"descending\">"
                                                              : "<th>");
    append_breakable(out, column.name);
    out->append("</th>");
  }
  out->append("</tr></thead><tbody>");
  for (size_t i : best) {
    out->append("<tr>");
    for (size_t c = 0; c < std::size(RUN_COLUMNS); ++c) {
      const RunColumn &column = RUN_COLUMNS[c];
      double value = column.value(data.runs[i], data.figures[i]);
      out->append("<td data-v=\"");
      append_shortest_double(out, value);
      out->append("\">");
      // t_small links to the run's heatmap.
      bool link = c == 0 && data.pair_of_run[i] != NO_RUN;
      // A run without a pair gets plain text. The same flag decides about the closing tag after
      // the switch, so the two tags stay matched.
      if (link) {
        out->append("<a href=\"#");
        append_pair_id(out, data.pair_of_run[i]);
        out->append("\">");
      }
      // There is no default branch: a new Form needs a case here, or its cells would carry a
      // data-v but show no text.
      switch (column.form) {
        case Form::THRESHOLD:
          append_fixed(out, value, 4);
          break;
        case Form::MONEY:
        case Form::RATIO:
          append_fixed(out, value, 2);
          break;
        case Form::COUNT:
          append_fixed(out, value, 0);
          break;
        case Form::FLAG:
          out->append(value != 0.0 ? "yes" : "no");
          break;
      }
      if (link) out->append("</a>");
      out->append("</td>");
    }
    out->append("</tr>");
  }
  out->append("</tbody></table></div></section>");
}

// The curves are taken as already ranked, best run first; reported_count serves only to choose the
// note when there are none.
void append_equity_section(std::string *out, const std::vector<EquityCurve> &best_curves,
                           size_t reported_count) {
  out->append("<section id=\"equity\"><h2>Equity curves of the best runs</h2>");
  // Two reasons can leave the list empty, and the note tells them apart: no run was reported, or
  // runs were reported but no curve came with them.
  if (best_curves.empty()) {
    out->append(
        reported_count == 0
            ? "<p class=\"empty\">No equity curve: no run met the reporting rule.</p></section>"
            : "<p class=\"empty\">No equity curve was recorded.</p></section>");
    return;
  }
  out->append(
      "<p>Equity at each bar of the trading file (blue), its running peak (grey, dashed) "
      "and the drawdown between them (red); bars in order, weekends and gaps closed up.</p>"
      "<div class=\"eqs\">");
  for (size_t i = 0; i < std::min(best_curves.size(), EQUITY_CURVE_COUNT); ++i) {
    const EquityCurve &curve = best_curves[i];
    out->append("<figure data-equity=\"");
    // The label goes into an attribute here and into text below. Both are escaped, as a quote in
    // it would otherwise end the attribute early.
    append_escaped(out, curve.label);
    append_format(out, "\"><figcaption><b>#%zu</b> ", i + 1);
    append_escaped(out, curve.label);
    out->append("</figcaption>");
    // Three cases: a curve without points gets a note, one of up to EQUITY_CURVE_POINTS is drawn
    // as it is, and a longer one is thinned first.
    if (curve.points.empty()) {
      out->append("<p class=\"empty\">No bar was traded.</p>");
    } else if (curve.points.size() <= EQUITY_CURVE_POINTS) {
      append_equity_chart(out, curve.points);
    } else {
      std::vector<double> equity;
      for (const EquityPoint &point : curve.points) equity.push_back(point.equity);
      std::vector<EquityPoint> kept;
      // The choice is made on equity alone and yields indexes, so whole points are copied and each
      // keeps the peak recorded for its bar. Working the peak out again from the kept points could
      // miss a high that was dropped.
      for (size_t k : downsample_extremes(equity, EQUITY_CURVE_POINTS)) {
        kept.push_back(curve.points[k]);
      }
      append_equity_chart(out, kept);
    }
    out->append("</figure>");
  }
  out->append("</div></section>");
}

// The overview and the heatmaps share the legend, which stays in view while
// either scrolls past.
void append_net_profit_sections(std::string *out, const ReportData &data,
                                const std::vector<PairHeatmap> &heatmaps) {
  // The wrapper has to enclose the legend together with both sections, since the legend can stay
  // in view only as far as its container reaches. The grid anchor sits on the heading because the
  // overview's own section has no id.
  out->append("<div class=\"scaled\"><h2 id=\"grid\">Net profit by threshold pair</h2>");
  append_legend(out, data);
  append_overview_section(out, data);
  append_pair_heatmaps(out, data, heatmaps);
  out->append("</div>");
}

void append_notable_section(std::string *out, const ReportData &data) {
  out->append("<section id=\"contexts\"><h2>Notable contexts</h2>");
  size_t p = notable_pair(data);
  if (p == NO_RUN) {
    out->append("<p class=\"empty\">No run, so no threshold pair to show.</p></section>");
    return;
  }
  const PairRecord &pair = data.pairs[p];
  out->append(
      "<p>The contexts of the learning file&#39;s most detailed table that hold enough samples "
      "and move far enough on average, for the threshold pair of the best ");
  // Must follow the choice made in notable_pair, which falls back to the highest net profit only
  // when no run is reported.
  out->append(data.reported_count != 0 ? "reported run" : "run (none was reported)");
  out->append(", <a href=\"#");
  append_pair_id(out, p);
  out->append("\">");
  append_pair_thresholds(out, pair, " / ");
  out->append("</a>.</p>");
  // The key is still shown, but no details element, so there is nothing empty to open.
  if (pair.notable.empty()) {
    out->append(NOTABLE_KEY);
    out->append("<p class=\"empty\">No context of this pair is notable.</p></section>");
    return;
  }
  // Hundreds of rows would run on for pages: the table opens on demand.
  out->append("<details><summary>Notable contexts (");
  append_count(out, pair.notable.size());
  out->append(")</summary>");
  out->append(NOTABLE_KEY);
  out->append(
      "<div class=\"wide\"><table id=\"notable\" class=\"sort\"><thead><tr>"
      "<th>weekday</th><th>hour</th><th>oldest</th><th>middle</th><th>newest</th><th>count</th>"
      "<th>up share</th><th>down share</th><th>up rate</th><th>down rate</th><th>mean move</th>"
      "</tr></thead><tbody>");
  for (const NotableContext &context : pair.notable) {
    const StatCell &cell = context.cell;
    // Both sums count as positive amounts, so together they are all the movement: 0.02 up and
    // 0.005 down make 0.025, and the shares come to 80.0% and 20.0%.
    double moved = cell.up_sum + cell.down_sum;
    out->append("<tr>");
    // The number is always written and serves as the sort value; the name is looked up only within
    // 0 to 6, so a weekday outside that range shows no name instead of reading past the array.
    append_format(
        out, "<td data-v=\"%d\">%d <span class=\"mut\">%s</span></td>", context.weekday,
        context.weekday,
        context.weekday >= 0 && context.weekday < 7 ? WEEKDAY_NAMES[context.weekday] : "");
    for (int value : {context.hour, context.oldest, context.middle, context.newest}) {
      append_format(out, "<td data-v=\"%d\">%d</td>", value, value);
    }
    append_format(out, "<td data-v=\"%u\">%u</td>", cell.count, cell.count);
    append_number_cell(out, cell.up_sum * 100.0 / moved, 1, "%");
    append_number_cell(out, cell.down_sum * 100.0 / moved, 1, "%");
    // The rates count samples where the shares above weigh their size: 7 rises and 3 falls in 10
    // samples give 70.0% and 30.0%. Multiplying by 100.0 first keeps the division from being done
    // in integers.
    append_number_cell(out, cell.up_count * 100.0 / cell.count, 1, "%");
    append_number_cell(out, cell.down_count * 100.0 / cell.count, 1, "%");
    append_number_cell(out, context.mean, 5, "");
    out->append("</tr>");
  }
  out->append("</tbody></table></div></details></section>");
}
