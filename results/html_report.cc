#include "results/html_report.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/task_thread.h"
#include "common/text_format.h"
#include "results/charts.h"
#include "results/html_text.h"
#include "results/overfitting_report.h"

namespace {

constexpr size_t TOP_RUN_COUNT = 20;
constexpr size_t NO_RUN = static_cast<size_t>(-1);

// The colour scale ends at this quantile of |net profit|, so that a few
// outliers do not wash out every other cell.
constexpr double SCALE_QUANTILE = 0.99;

// Net profit order, highest first; a NaN ranks below every number.
bool higher_net(double a, double b) { return a > b || (!std::isnan(a) && std::isnan(b)); }

// What the sections share, computed once.
struct ReportData {
  const std::vector<RunRecord> &runs;
  const std::vector<PairRecord> &pairs;
  std::vector<RunFigures> figures;  // of each run
  std::vector<size_t> pair_of_run;
  std::vector<size_t> best_of_pair;  // the pair's run of highest net profit, or NO_RUN
  size_t reported_count;
  double limit;         // of the colour scale
  size_t beyond_limit;  // runs whose |net profit| exceeds it
};

// The smallest of 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8 or 10 times a power of
// ten that is at least value (> 0), so that the legend's ticks read simply.
double nice_ceiling(double value) {
  constexpr double MANTISSAS[] = {1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8};
  double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : MANTISSAS) {
    if (m * power >= value) return m * power;
  }
  return 10 * power;
}

double scale_limit(const std::vector<RunFigures> &figures) {
  std::vector<double> sizes;
  for (const RunFigures &f : figures) {
    if (std::isfinite(f.net_profit) && f.net_profit != 0.0) {
      sizes.push_back(std::fabs(f.net_profit));
    }
  }
  if (sizes.empty()) return 1.0;
  size_t rank = static_cast<size_t>(std::ceil(SCALE_QUANTILE * sizes.size())) - 1;
  std::nth_element(sizes.begin(), sizes.begin() + rank, sizes.end());
  return nice_ceiling(sizes[rank]);
}

ReportData report_data(const ReportInput &input) {
  ReportData data{*input.runs, *input.pairs, {}, {}, {}, 0, 1.0, 0};
  data.figures.reserve(data.runs.size());
  for (const RunRecord &run : data.runs) {
    data.figures.push_back(run_figures(run.account));
    data.reported_count += run.reported;
  }
  data.pair_of_run.assign(data.runs.size(), NO_RUN);
  for (size_t p = 0; p < data.pairs.size(); ++p) {
    const PairRecord &pair = data.pairs[p];
    size_t best = NO_RUN;
    for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
      data.pair_of_run[i] = p;
      if (best == NO_RUN || higher_net(data.figures[i].net_profit, data.figures[best].net_profit)) {
        best = i;
      }
    }
    data.best_of_pair.push_back(best);
  }
  data.limit = scale_limit(data.figures);
  for (const RunFigures &f : data.figures) {
    data.beyond_limit += std::fabs(f.net_profit) > data.limit;
  }
  return data;
}

int legend_decimals(double limit) { return limit >= 10 ? 0 : 2; }

void append_pair_id(std::string *out, size_t pair) { append_format(out, "p%zu", pair); }

// "T_SMALL<between>T_LARGE", each "%.4f": the pair as the page names it.
void append_pair_thresholds(std::string *out, const PairRecord &pair, const char *between) {
  append_fixed(out, pair.t_small, 4);
  out->append(between);
  append_fixed(out, pair.t_large, 4);
}

void append_signed_money(std::string *out, double value) {
  if (value > 0) out->push_back('+');
  append_fixed(out, value, 2);
}

std::string_view file_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The distinct values of one parameter over the runs, ascending.
template <typename Field>
std::vector<double> distinct_values(const std::vector<RunRecord> &runs, Field field) {
  // Runs in sweep order repeat the outer loops' values: a value like the one
  // before it is left out before the sort.
  std::vector<double> values;
  for (const RunRecord &run : runs) {
    double value = static_cast<double>(run.params.*field);
    if (values.empty() || values.back() != value) values.push_back(value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

template <typename Field>
void append_parameter_range(std::string *out, const std::vector<RunRecord> &runs, const char *name,
                            Field field, int decimals) {
  std::vector<double> values = distinct_values(runs, field);
  append_format(out, "<span class=\"pv\">%s ", name);
  if (values.empty()) {
    out->append("&ndash;");
  } else {
    append_fixed(out, values.front(), decimals);
    if (values.size() > 1) {
      out->append(" &hellip; ");
      append_fixed(out, values.back(), decimals);
      append_format(out, " <span class=\"mut\">(%zu values)</span>", values.size());
    }
  }
  out->append("</span> ");
}

void append_run_time(std::string *out, double seconds) {
  if (seconds < 60) {
    append_format(out, "%.2f s", seconds);
  } else {
    double minutes = std::floor(seconds / 60);
    append_format(out, "%.0f min %.0f s", minutes, std::floor(seconds - minutes * 60));
  }
}

constexpr const char *PAGE_STYLE =
    ":root{--fg:#1c2228;--mut:#5f6b76;--line:#d8dde2;--pane:#f4f6f8;--acc:#1f5aa6}"
    "*{box-sizing:border-box}"
    "html{scroll-behavior:smooth}"
    "body{margin:0;color:var(--fg);background:#fff;font:14px/1.45 system-ui,-apple-system,"
    "\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
    "main{max-width:1400px;margin:0 auto;padding:20px 28px 56px}"
    "h1{font-size:23px;font-weight:650;margin:0 0 2px}"
    "h2{font-size:17px;font-weight:650;margin:34px 0 8px;padding-bottom:5px;"
    "border-bottom:1px solid var(--line)}"
    "p{margin:4px 0 10px;max-width:80em}"
    "a{color:var(--acc);text-decoration:none}a:hover{text-decoration:underline}"
    ".mut{color:var(--mut)}"
    ".sub{color:var(--mut);margin:0 0 14px}"
    "nav{display:flex;gap:18px;flex-wrap:wrap;padding:8px 0;border-top:1px solid var(--line);"
    "border-bottom:1px solid var(--line);font-size:13.5px}"
    ".meta{display:grid;grid-template-columns:max-content 1fr;gap:3px 20px;margin:10px 0 14px}"
    ".meta dt{color:var(--mut)}.meta dd{margin:0}"
    ".pv{margin-right:16px;white-space:nowrap}"
    ".wide{overflow-x:auto}"
    "table{border-collapse:collapse;font-size:12.5px;font-variant-numeric:tabular-nums}"
    "th,td{padding:3px 7px;text-align:right;border-bottom:1px solid #e8ebee;white-space:nowrap}"
    "th{font-weight:600;background:var(--pane);border-bottom:1px solid var(--line);"
    "vertical-align:bottom;white-space:normal;line-height:1.2}"
    "table.sort th{cursor:pointer;user-select:none}table.sort th:hover{background:#e7ebef}"
    "th[aria-sort=descending]::after{content:\" \\25BC\";font-size:9px}"
    "th[aria-sort=ascending]::after{content:\" \\25B2\";font-size:9px}"
    "tbody tr:hover{background:#f7f9fb}"
    ".empty{padding:10px 14px;background:var(--pane);border-left:3px solid var(--line)}"
    "figure{margin:0}"
    "figcaption{font-size:12.5px;margin:0 0 3px}"
    ".maps figcaption span{display:block;font-size:11.5px}"
    "svg{display:block;width:100%;height:auto;font-family:inherit}"
    "svg text{fill:#3a444e;font-size:8.5px}"
    "svg .r{text-anchor:end;dominant-baseline:middle}"
    "svg .c{text-anchor:middle}svg .s{text-anchor:start}svg .e{text-anchor:end}"
    "svg .an{fill:var(--mut);font-style:italic}"
    ".tk{stroke:#8a949e;stroke-width:1}"
    ".ofs{display:grid;grid-template-columns:repeat(auto-fit,minmax(420px,1fr));gap:18px}"
    "h3{font-size:15px;font-weight:650;margin:22px 0 6px}"
    ".of .lo{fill:#c0392b}.of .hi{fill:#2f6fb0}.of .dn{fill:#2f6fb0}"
    ".zl{stroke:#1c2228;stroke-width:1;stroke-dasharray:3 3}"
    ".fit{stroke:#c0392b;stroke-width:2}"
    ".reading{font-weight:600}"
    ".bg{fill:#e3e6e9}"
    ".hs rect{stroke:#fff;stroke-width:.5px;vector-effect:non-scaling-stroke}"
    ".hs .bg{stroke:none}.hs rect[data-net]:hover{stroke:#111;stroke-width:1.5px}"
    ".ol{fill:none;stroke:#111;stroke-width:1.4px;vector-effect:non-scaling-stroke;"
    "pointer-events:none}"
    ".maps{display:grid;grid-template-columns:repeat(auto-fill,minmax(232px,1fr));gap:16px 18px}"
    ".maps figure{scroll-margin-top:70px}"
    ".maps figure:target figcaption{background:#fff3bf}"
    ".lgbar{position:sticky;top:0;z-index:1;background:rgba(255,255,255,.96);display:flex;"
    "flex-wrap:wrap;align-items:center;gap:6px 22px;padding:6px 0;"
    "border-bottom:1px solid var(--line);font-size:12.5px}"
    ".lgbar svg{width:480px;flex:none}.lg text{font-size:11px}"
    ".sw{display:inline-block;width:12px;height:12px;vertical-align:-2px;margin-right:5px;"
    "border:1.5px solid #111;background:#fff}.sw.na{border-color:#fff;background:#ccc}"
    ".ov text{font-size:13px}.ov .tl{font-size:11px;fill:#4a545e}.ov .tv{font-weight:650}"
    ".ov .dk{fill:#fff}.ov a:hover rect{stroke:#111;stroke-width:1.5}"
    ".eqs{display:grid;grid-template-columns:repeat(auto-fill,minmax(560px,1fr));gap:18px 24px}"
    ".eqc text{font-size:10.5px}"
    ".gl{stroke:#e6e9ec}.fr{fill:none;stroke:#c3c9cf}"
    ".dd{fill:#d6604d;fill-opacity:.3}"
    ".pk{fill:none;stroke:#7d8791;stroke-width:1;stroke-dasharray:3 2}"
    ".eq{fill:none;stroke:var(--acc);stroke-width:1.5}"
    ".key{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;font-size:13px;"
    "margin:6px 0 12px}"
    ".key dt{font-weight:600}.key dd{margin:0;color:var(--mut)}"
    "footer{margin-top:40px;color:var(--mut);font-size:12px}";

// Sorts each table.sort by a click on a column header (or Enter on it):
// highest first, reversed by a second click on the same header. Cells sort
// by data-v.
constexpr const char *SORT_SCRIPT =
    "document.querySelectorAll('table.sort').forEach(function(table){"
    "var heads=table.tHead.rows[0].cells,body=table.tBodies[0],last=-1,down=true;"
    "function key(row,c){var v=row.cells[c].getAttribute('data-v');"
    "return v==='inf'?Infinity:v==='-inf'?-Infinity:parseFloat(v);}"
    "Array.prototype.forEach.call(heads,function(head,c){"
    "head.tabIndex=0;"
    "head.addEventListener('keydown',function(e){"
    "if(e.key==='Enter'||e.key===' '){e.preventDefault();head.click();}});"
    "head.addEventListener('click',function(){"
    "down=c===last?!down:true;last=c;"
    "var rows=Array.prototype.slice.call(body.rows);"
    "rows.sort(function(a,b){var x=key(a,c),y=key(b,c);"
    "if(isNaN(x)||isNaN(y))return isNaN(x)-isNaN(y);"
    "if(x===y)return 0;var r=x<y?-1:1;return down?-r:r;});"
    "rows.forEach(function(row){body.appendChild(row);});"
    "Array.prototype.forEach.call(heads,function(h){h.removeAttribute('aria-sort');});"
    "head.setAttribute('aria-sort',down?'descending':'ascending');});});});";

void append_header(std::string *out, const ReportInput &input, const ReportData &data) {
  out->append("<header><h1>Pattern sweep report</h1><p class=\"sub\">");
  for (size_t i = 0; i < input.files.size(); ++i) {
    if (i != 0) out->append(" &rarr; ");
    append_escaped(out, file_name(input.files[i].path));
  }
  out->append("</p><dl class=\"meta\">");
  for (size_t i = 0; i < input.files.size(); ++i) {
    const ReportFile &file = input.files[i];
    const char *role = input.files.size() == 1 ? "Learning and trading file"
                       : i == 0                ? "Learning file"
                                               : "Trading file";
    append_format(out, "<dt>%s</dt><dd><b>", role);
    append_escaped(out, file_name(file.path));
    out->append("</b> <span class=\"mut\">(");
    append_escaped(out, file.path);
    out->append(")</span> &middot; ");
    append_count(out, file.bars);
    out->append(file.bars == 1 ? " bar" : " bars");
    if (!file.first_bar.empty()) {
      out->append(" &middot; ");
      append_escaped(out, file.first_bar);
      out->append(" &ndash; ");
      append_escaped(out, file.last_bar);
    }
    out->append("</dd>");
  }
  out->append("<dt>Time zone</dt><dd>");
  if (input.time_zone.empty()) {
    out->append("<span class=\"mut\">not set</span>");
  } else {
    append_escaped(out, input.time_zone);
  }
  out->append("</dd><dt>Grid</dt><dd>");
  append_count(out, data.runs.size());
  out->append(data.runs.size() == 1 ? " run over " : " runs over ");
  append_count(out, data.pairs.size());
  out->append(data.pairs.size() == 1 ? " threshold pair" : " threshold pairs");
  out->append("</dd><dt>Parameters</dt><dd>");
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
  if (!data.runs.empty()) {
    append_format(out, " <span class=\"mut\">(%.1f%% of the runs)</span>",
                  100.0 * data.reported_count / data.runs.size());
  }
  out->append("</dd><dt>Run time</dt><dd>");
  append_run_time(out, input.run_seconds);
  out->append("</dd><dt>Version</dt><dd>patternsweep ");
  append_escaped(out, input.version);
  out->append(
      "</dd></dl></header>"
      "<nav><a href=\"#best\">Best runs</a><a href=\"#equity\">Equity curves</a>"
      "<a href=\"#grid\">Net profit by pair</a><a href=\"#pairs\">Heatmaps per pair</a>");
  if (input.overfitting != nullptr) out->append("<a href=\"#overfitting\">Overfitting</a>");
  out->append("<a href=\"#contexts\">Notable contexts</a></nav>");
}

enum class Form { THRESHOLD, MONEY, RATIO, COUNT, FLAG };

// A column of the best-runs table, named and ordered as in the CSV.
struct RunColumn {
  const char *name;
  Form form;
  double (*value)(const RunRecord &run, const RunFigures &figures);
};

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

// A column name that may break after each underscore.
void append_breakable(std::string *out, const char *name) {
  for (const char *c = name; *c != '\0'; ++c) {
    out->push_back(*c);
    if (*c == '_') out->append("<wbr>");
  }
}

void append_top_runs(std::string *out, const ReportData &data) {
  std::vector<size_t> best = best_reported_runs(data.runs, TOP_RUN_COUNT);
  out->append("<section id=\"best\"><h2>Best runs</h2>");
  if (best.empty()) {
    out->append(
        "<p class=\"empty\" id=\"no-top-runs\">No run met the reporting rule, so there "
        "are no best runs to list.</p></section>");
    return;
  }
  append_format(out, "<p>The %zu reported runs of highest net profit", best.size());
  out->append(" (of ");
  append_count(out, data.reported_count);
  out->append(
      " reported). Money in account currency, thresholds in price units. "
      "A click on a column header sorts by it, highest first; a second click reverses."
      " A t_small value leads to the heatmap of the run&#39;s pair.</p>"
      "<div class=\"wide\"><table id=\"top-runs\" class=\"sort\"><thead><tr>");
  for (const RunColumn &column : RUN_COLUMNS) {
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
      append_shortest(out, value);
      out->append("\">");
      // t_small links to the run's heatmap.
      bool link = c == 0 && data.pair_of_run[i] != NO_RUN;
      if (link) {
        out->append("<a href=\"#");
        append_pair_id(out, data.pair_of_run[i]);
        out->append("\">");
      }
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

void append_equity_section(std::string *out, const std::vector<EquityCurve> &best_curves,
                           size_t reported_count) {
  out->append("<section id=\"equity\"><h2>Equity curves of the best runs</h2>");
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
    append_escaped(out, curve.label);
    append_format(out, "\"><figcaption><b>#%zu</b> ", i + 1);
    append_escaped(out, curve.label);
    out->append("</figcaption>");
    if (curve.points.empty()) {
      out->append("<p class=\"empty\">No bar was traded.</p>");
    } else if (curve.points.size() <= EQUITY_CURVE_POINTS) {
      append_equity_chart(out, curve.points);
    } else {
      std::vector<double> equity;
      for (const EquityPoint &point : curve.points) equity.push_back(point.equity);
      std::vector<EquityPoint> kept;
      for (size_t k : downsample_extremes(equity, EQUITY_CURVE_POINTS)) {
        kept.push_back(curve.points[k]);
      }
      append_equity_chart(out, kept);
    }
    out->append("</figure>");
  }
  out->append("</div></section>");
}

void append_legend(std::string *out, const ReportData &data) {
  out->append("<div class=\"lgbar\" id=\"legend\">");
  append_scale_legend(out, data.limit, legend_decimals(data.limit));
  out->append("<span>Net profit of a run: red a loss, blue a profit");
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
  double step = INFINITY;
  for (size_t a = 0; a < pairs.size(); ++a) {
    for (size_t b = a + 1; b < pairs.size(); ++b) {
      double gap = std::fabs(pairs[b].t_large - pairs[a].t_large);
      if (pairs[a].t_small == pairs[b].t_small && gap > 0) step = std::min(step, gap);
    }
  }
  if (std::isfinite(step)) return step;
  // One pair to each t_small: any gap between t_large values will do.
  for (size_t a = 0; a < pairs.size(); ++a) {
    for (size_t b = a + 1; b < pairs.size(); ++b) {
      double gap = std::fabs(pairs[b].t_large - pairs[a].t_large);
      if (gap > 0) step = std::min(step, gap);
    }
  }
  return std::isfinite(step) ? step : 0.001;
}

void append_overview_section(std::string *out, const ReportData &data) {
  out->append("<section>");
  if (data.pairs.empty()) {
    out->append("<p class=\"empty\">The grid has no threshold pair.</p></section>");
    return;
  }
  Overview overview{{}, "t_small", "t_large", overview_step(data.pairs), {}};
  std::vector<double> smalls;
  for (const PairRecord &pair : data.pairs) smalls.push_back(pair.t_small);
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
    cell.row = static_cast<uint32_t>(std::lower_bound(smalls.begin(), smalls.end(), pair.t_small) -
                                     smalls.begin());
    cell.x = pair.t_large;
    cell.value = best == NO_RUN ? NAN : data.figures[best].net_profit;
    cell.href = "#";
    append_pair_id(&cell.href, p);
    append_fixed(&cell.label, pair.t_large, 4);
    size_t reported = 0;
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
    overview.cells.push_back(std::move(cell));
  }
  out->append(
      "<p>The highest net profit of each threshold pair&#39;s runs, placed by t_small "
      "(rows) and t_large (across). A click on a pair opens its heatmap below.</p><figure>");
  append_overview(out, overview, data.limit);
  out->append("</figure></section>");
}

// Whether parameters besides tmeo and tmec differ between the runs of a
// pair; a cell's tooltip then names them.
bool pair_varies_beyond_cell(const std::vector<RunRecord> &runs, const PairRecord &pair) {
  for (size_t i = pair.first_run + 1; i < pair.first_run + pair.run_count; ++i) {
    const StrategyParams &a = runs[pair.first_run].params, &b = runs[i].params;
    if (a.sl != b.sl || a.tp != b.tp || a.tcto != b.tcto || a.tctc != b.tctc) return true;
  }
  return false;
}

std::vector<double> pair_values(const std::vector<RunRecord> &runs, const PairRecord &pair,
                                double StrategyParams::*field) {
  std::vector<double> values;
  for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
    values.push_back(runs[i].params.*field);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

void append_pair_heatmaps(std::string *out, const ReportData &data,
                          const std::vector<PairHeatmap> &heatmaps) {
  out->append(
      "<section id=\"pairs\"><h2>Heatmaps per threshold pair</h2>"
      "<p>Net profit of every run of a pair by tmeo (rows) and tmec (columns), on the scale "
      "of the legend; reported runs are outlined. Hovering over a cell shows its run.");
  bool shared = false;
  for (const PairRecord &pair : data.pairs) shared |= pair_varies_beyond_cell(data.runs, pair);
  if (shared) {
    out->append(" Where several runs share a cell, it shows the one of highest net profit.");
  }
  out->append("</p><div class=\"maps\">");
  for (const PairHeatmap &heatmap : heatmaps) {
    append_coloured(out, heatmap.drawing, heatmap.slots, data.limit);
  }
  out->append("</div></section>");
}

// The overview and the heatmaps share the legend, which stays in view while
// either scrolls past.
void append_net_profit_sections(std::string *out, const ReportData &data,
                                const std::vector<PairHeatmap> &heatmaps) {
  out->append("<div class=\"scaled\"><h2 id=\"grid\">Net profit by threshold pair</h2>");
  append_legend(out, data);
  append_overview_section(out, data);
  append_pair_heatmaps(out, data, heatmaps);
  out->append("</div>");
}

// The pair of the best reported run, else of the run of highest net profit.
size_t notable_pair(const ReportData &data) {
  std::vector<size_t> best = best_reported_runs(data.runs, 1);
  size_t run = best.empty() ? NO_RUN : best[0];
  if (run == NO_RUN) {
    for (size_t i = 0; i < data.runs.size(); ++i) {
      if (run == NO_RUN || higher_net(data.figures[i].net_profit, data.figures[run].net_profit)) {
        run = i;
      }
    }
  }
  return run == NO_RUN ? NO_RUN : data.pair_of_run[run];
}

const char *const WEEKDAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void append_number_cell(std::string *out, double value, int decimals, const char *unit) {
  out->append("<td data-v=\"");
  append_shortest(out, value);
  out->append("\">");
  append_fixed(out, value, decimals);
  out->append(unit);
  out->append("</td>");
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
  out->append(data.reported_count != 0 ? "reported run" : "run (none was reported)");
  out->append(", <a href=\"#");
  append_pair_id(out, p);
  out->append("\">");
  append_pair_thresholds(out, pair, " / ");
  out->append(
      "</a>.</p>"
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
      "<dt>mean move</dt><dd>mean change of the close, price units</dd></dl>");
  if (pair.notable.empty()) {
    out->append("<p class=\"empty\">No context of this pair is notable.</p></section>");
    return;
  }
  out->append(
      "<div class=\"wide\"><table id=\"notable\" class=\"sort\"><thead><tr>"
      "<th>weekday</th><th>hour</th><th>oldest</th><th>middle</th><th>newest</th><th>count</th>"
      "<th>up share</th><th>down share</th><th>up rate</th><th>down rate</th><th>mean move</th>"
      "</tr></thead><tbody>");
  for (const NotableContext &context : pair.notable) {
    const StatCell &cell = context.cell;
    double moved = cell.up_sum + cell.down_sum;
    out->append("<tr>");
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
    append_number_cell(out, cell.up_count * 100.0 / cell.count, 1, "%");
    append_number_cell(out, cell.down_count * 100.0 / cell.count, 1, "%");
    append_number_cell(out, context.mean, 5, "");
    out->append("</tr>");
  }
  out->append("</tbody></table></div></section>");
}

}  // namespace

PairHeatmap draw_pair_heatmap(const std::vector<RunRecord> &runs, const PairRecord &pair,
                              size_t index) {
  std::vector<double> tmeos = pair_values(runs, pair, &StrategyParams::tmeo);
  std::vector<double> tmecs = pair_values(runs, pair, &StrategyParams::tmec);
  std::vector<RunFigures> figures;
  for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
    figures.push_back(run_figures(runs[i].account));
  }
  auto net = [&](size_t i) { return figures[i - pair.first_run].net_profit; };
  // Each (tmeo, tmec) shows the run of highest net profit there, the first
  // in sweep order among equals.
  std::vector<size_t> shown(tmeos.size() * tmecs.size(), NO_RUN);
  std::vector<uint32_t> runs_at(shown.size(), 0);
  size_t reported = 0;
  size_t best = NO_RUN;
  for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
    const StrategyParams &params = runs[i].params;
    size_t row = std::lower_bound(tmeos.begin(), tmeos.end(), params.tmeo) - tmeos.begin();
    size_t column = std::lower_bound(tmecs.begin(), tmecs.end(), params.tmec) - tmecs.begin();
    size_t at = row * tmecs.size() + column;
    ++runs_at[at];
    reported += runs[i].reported;
    if (shown[at] == NO_RUN || higher_net(net(i), net(shown[at]))) shown[at] = i;
    if (best == NO_RUN || higher_net(net(i), net(best))) best = i;
  }
  bool varies = pair_varies_beyond_cell(runs, pair);

  CellGrid grid{{}, {}, "tmec", "tmeo", {}};
  grid.cells.reserve(shown.size());
  for (double v : tmecs) append_fixed(&grid.column_labels.emplace_back(), v, 4);
  for (double v : tmeos) append_fixed(&grid.row_labels.emplace_back(), v, 4);
  for (size_t at = 0; at < shown.size(); ++at) {
    size_t i = shown[at];
    if (i == NO_RUN) continue;
    const RunRecord &run = runs[i];
    const RunFigures &f = figures[i - pair.first_run];
    GridCell cell{static_cast<uint32_t>(at % tmecs.size()),
                  static_cast<uint32_t>(at / tmecs.size()),
                  f.net_profit,
                  run.reported,
                  {},
                  {}};
    std::string &a = cell.attributes;
    // Unquoted: none of these values holds a blank, quote, =, < or >.
    a += " data-tmeo=";
    append_fixed(&a, run.params.tmeo, 4);
    a += " data-tmec=";
    append_fixed(&a, run.params.tmec, 4);
    a += " data-net=";
    append_shortest(&a, f.net_profit);
    a += run.reported ? " data-reported=1" : " data-reported=0";
    std::string &t = cell.title;
    t += "TMEO ";
    append_fixed(&t, run.params.tmeo, 4);
    t += " TMEC ";
    append_fixed(&t, run.params.tmec, 4);
    if (varies) {
      append_format(&t, "\nSL %.4f TP %.4f TCTO %u TCTC %u", run.params.sl, run.params.tp,
                    run.params.tcto, run.params.tctc);
    }
    t += "\nnet ";
    append_fixed(&t, f.net_profit, 2);
    t += ", ";
    append_unsigned(&t, run.account.trades);
    t += " trades\nmax dd ";
    append_fixed(&t, run.account.max_drawdown, 2);
    t += ", pf ";
    append_fixed(&t, f.profit_factor, 2);
    if (run.reported) t += "\nreported";
    if (runs_at[at] > 1) append_format(&t, "\nbest of %u runs", runs_at[at]);
    grid.cells.push_back(std::move(cell));
  }

  PairHeatmap heatmap;
  std::string *out = &heatmap.drawing;
  out->reserve(256 * pair.run_count + 1024);
  out->append("<figure id=\"");
  append_pair_id(out, index);
  out->append("\" data-pair=\"");
  append_pair_thresholds(out, pair, "/");
  out->append("\"><figcaption><b>");
  append_pair_thresholds(out, pair, " / ");
  out->append("</b><span class=\"mut\">");
  if (best == NO_RUN) {
    out->append("no runs");
  } else {
    out->append("best ");
    append_signed_money(out, net(best));
    append_format(out, " &middot; %zu reported", reported);
  }
  out->append("</span></figcaption>");
  append_cell_grid(out, grid, &heatmap.slots);
  out->append("</figure>");
  return heatmap;
}

// A pair handed to the drawer: a copy of its runs, so that the sweep can
// go on adding runs meanwhile.
struct HeatmapTask {
  size_t index;
  PairRecord pair;                // first_run 0: of `runs`
  std::vector<RunRecord> runs;
};

struct HeatmapDrawer {
  explicit HeatmapDrawer(std::vector<PairHeatmap> *heatmaps)
      : thread([heatmaps](HeatmapTask &task) {
          heatmaps->push_back(draw_pair_heatmap(task.runs, task.pair, task.index));
        }) {}
  size_t handed = 0;              // pairs handed so far
  TaskThread<HeatmapTask> thread;
};

namespace {

// Hands the pair collected last, whose runs are all in, to the drawer,
// unless it has it already.
void draw_finished_pair(ReportCollector *collector) {
  const RunCollector &collected = collector->collected;
  HeatmapDrawer *drawer = collector->drawer.get();
  if (drawer->handed == collected.pairs.size()) return;
  size_t p = collected.pairs.size() - 1;
  HeatmapTask task = {p, collected.pairs[p], {}};
  auto first = collected.runs.begin() + static_cast<ptrdiff_t>(task.pair.first_run);
  task.runs.assign(first, first + static_cast<ptrdiff_t>(task.pair.run_count));
  task.pair.first_run = 0;
  drawer->thread.hand(std::move(task));
  drawer->handed = p + 1;
}

void collect_report_pair(void *context, const SweepPair &pair) {
  auto *collector = static_cast<ReportCollector *>(context);
  draw_finished_pair(collector);
  SweepConsumer runs = run_collector(&collector->collected);
  runs.begin_pair(runs.context, pair);
}

void collect_report_run(void *context, const SweepRun &run) {
  auto *collector = static_cast<ReportCollector *>(context);
  SweepConsumer runs = run_collector(&collector->collected);
  runs.end_run(runs.context, run);
}

// The last pair is handed over; finish_heatmaps waits for its drawing.
void collect_report_end(void *context) {
  draw_finished_pair(static_cast<ReportCollector *>(context));
}

}  // namespace

void finish_heatmaps(ReportCollector *collector) { collector->drawer->thread.finish(); }

// The drawer appends to heatmaps, which nothing else touches until
// finish_heatmaps.
ReportCollector::ReportCollector() : drawer(std::make_unique<HeatmapDrawer>(&heatmaps)) {}

ReportCollector::~ReportCollector() = default;

SweepConsumer report_collector(ReportCollector *collector) {
  return {collector, collect_report_pair, collect_report_run, collect_report_end};
}

HtmlReportDraft draft_html_report(const ReportInput &input) {
  ReportData data = report_data(input);
  std::string out;
  out.reserve(256 * data.runs.size() + 65536);
  out.append(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Pattern "
      "sweep: ");
  for (size_t i = 0; i < input.files.size(); ++i) {
    if (i != 0) out.append(", ");
    append_escaped(&out, file_name(input.files[i].path));
  }
  out.append("</title><style>");
  out.append(PAGE_STYLE);
  append_scale_style(&out);
  out.append("</style></head><body><main>");
  append_header(&out, input, data);
  append_top_runs(&out, data);
  HtmlReportDraft draft = {std::move(out), {}, {}, data.reported_count};
  out = std::string();
  out.reserve(256 * data.runs.size() + 65536);
  if (input.heatmaps != nullptr) {
    append_net_profit_sections(&out, data, *input.heatmaps);
  } else {
    std::vector<PairHeatmap> heatmaps;
    for (size_t p = 0; p < data.pairs.size(); ++p) {
      heatmaps.push_back(draw_pair_heatmap(data.runs, data.pairs[p], p));
    }
    append_net_profit_sections(&out, data, heatmaps);
  }
  draft.after_curves = std::move(out);
  out = std::string();
  append_notable_section(&out, data);
  out.append("<footer>Written by patternsweep ");
  append_escaped(&out, input.version);
  out.append(". The page is self-contained: it loads nothing.</footer></main><script>");
  out.append(SORT_SCRIPT);
  out.append("</script></body></html>\n");
  draft.closing = std::move(out);
  return draft;
}

std::string equity_section(const HtmlReportDraft &draft,
                           const std::vector<EquityCurve> &best_curves) {
  std::string section;
  append_equity_section(&section, best_curves, draft.reported_runs);
  return section;
}

std::string render_html_report(const ReportInput &input) {
  HtmlReportDraft draft = draft_html_report(input);
  std::string overfitting;
  if (input.overfitting != nullptr) {
    append_overfitting_section(&overfitting, *input.overfitting, *input.summary_runs);
  }
  return draft.before_curves + equity_section(draft, input.best_curves) + draft.after_curves +
         overfitting + draft.closing;
}

std::vector<size_t> downsample_extremes(const std::vector<double> &values, size_t max_points) {
  const size_t count = values.size();
  std::vector<size_t> kept;
  if (count <= std::max<size_t>(max_points, 2)) {
    for (size_t i = 0; i < count; ++i) kept.push_back(i);
    return kept;
  }
  // The ends, and between them buckets of two points each; every bucket holds
  // at least two values, since inner > max_points - 2 >= 2 * buckets.
  const size_t inner = count - 2;
  const size_t buckets = max_points >= 4 ? (max_points - 2) / 2 : 0;
  kept.push_back(0);
  for (size_t b = 0; b < buckets; ++b) {
    size_t begin = 1 + b * inner / buckets;
    size_t end = 1 + (b + 1) * inner / buckets;
    size_t low = begin, high = begin;
    for (size_t i = begin + 1; i < end; ++i) {
      if (values[i] < values[low]) low = i;
      if (values[i] > values[high]) high = i;
    }
    kept.push_back(std::min(low, high));
    if (low != high) kept.push_back(std::max(low, high));
  }
  kept.push_back(count - 1);
  return kept;
}

std::vector<size_t> best_reported_runs(const std::vector<RunRecord> &runs, size_t count) {
  std::vector<size_t> reported;
  std::vector<double> nets(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    nets[i] = run_figures(runs[i].account).net_profit;
    if (runs[i].reported) reported.push_back(i);
  }
  std::stable_sort(reported.begin(), reported.end(),
                   [&](size_t a, size_t b) { return higher_net(nets[a], nets[b]); });
  if (reported.size() > count) reported.resize(count);
  return reported;
}

std::string render_walk_forward_report(const WalkForwardReportInput &input) {
  std::string out;
  out.append(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Walk "
      "forward: ");
  append_escaped(&out, file_name(input.file.path));
  out.append("</title><style>");
  out.append(PAGE_STYLE);
  out.append("</style></head><body><main><header><h1>Walk-forward report</h1><p class=\"sub\">");
  append_escaped(&out, file_name(input.file.path));
  out.append("</p><dl class=\"meta\"><dt>Bar file</dt><dd><b>");
  append_escaped(&out, file_name(input.file.path));
  out.append("</b> <span class=\"mut\">(");
  append_escaped(&out, input.file.path);
  out.append(")</span> &middot; ");
  append_count(&out, input.file.bars);
  out.append(" bars");
  if (!input.file.first_bar.empty()) {
    out.append(" &middot; ");
    append_escaped(&out, input.file.first_bar);
    out.append(" &ndash; ");
    append_escaped(&out, input.file.last_bar);
  }
  out.append("</dd><dt>Time zone</dt><dd>");
  append_escaped(&out, input.time_zone);
  append_format(&out, "</dd><dt>Windows</dt><dd>%zu: learn %d months, trade the %d after them, "
                      "move on by %d</dd><dt>Run time</dt><dd>",
                input.windows.size(), input.learn_months, input.trade_months,
                input.trade_months);
  append_run_time(&out, input.run_seconds);
  out.append("</dd><dt>Version</dt><dd>patternsweep ");
  append_escaped(&out, input.version);
  out.append("</dd></dl></header>");

  out.append("<section id=\"overfitting\"><h2>Overfitting: walk-forward windows</h2><p>Each "
             "window chooses the run of highest net profit on its learn months traded on "
             "themselves (in-sample), then trades the months after them with it "
             "(out-of-sample).</p>");
  double total_is = 0.0, total_oos = 0.0;
  out.append("<div class=\"wide\"><table id=\"windows\"><thead><tr><th>window</th><th>learn"
             "</th><th>bars</th><th>trade</th><th>bars</th><th>chosen run</th><th>in-sample net "
             "profit</th><th>out-of-sample net profit</th></tr></thead><tbody>");
  for (const WalkForwardWindow &w : input.windows) {
    append_format(&out, "<tr><td>%d</td><td>%s&ndash;%s</td><td>", w.number,
                  w.learn_from.c_str(), w.learn_to.c_str());
    append_count(&out, w.learn_bars);
    append_format(&out, "</td><td>%s&ndash;%s</td><td>", w.trade_from.c_str(),
                  w.trade_to.c_str());
    append_count(&out, w.trade_bars);
    out.append("</td><td>");
    if (w.chosen) {
      const StrategyParams &p = w.params;
      append_format(&out, "T=%.4f/%.4f TMEO=%.4f TMEC=%.4f", p.t_small, p.t_large, p.tmeo,
                    p.tmec);
      out.append("</td><td>");
      append_fixed(&out, w.is_net_profit, 2);
      out.append("</td><td>");
      append_fixed(&out, w.oos_net_profit, 2);
      total_is += w.is_net_profit;
      total_oos += w.oos_net_profit;
    } else {
      out.append("&ndash;</td><td>&ndash;</td><td>&ndash;");
    }
    out.append("</td></tr>");
  }
  out.append("</tbody><tfoot><tr><th colspan=\"6\">total</th><th>");
  append_fixed(&out, total_is, 2);
  out.append("</th><th>");
  append_fixed(&out, total_oos, 2);
  out.append("</th></tr></tfoot></table></div><p>Walk-forward efficiency (total out-of-sample "
             "over total in-sample net profit): <b>");
  double efficiency = total_oos / total_is;
  if (std::isfinite(efficiency)) {
    append_fixed(&out, efficiency, 3);
  } else {
    out.append("&ndash;");
  }
  out.append("</b></p>");
  out.append("<h3>Out-of-sample equity of the chosen runs, joined in time</h3>");
  if (input.joined_equity.empty()) {
    out.append("<p class=\"empty\">No window traded any bar.</p>");
  } else {
    out.append("<div class=\"eqs\"><figure data-equity=\"walk-forward\">");
    append_equity_chart(&out, input.joined_equity);
    out.append("</figure></div>");
  }
  out.append("</section><footer>Written by patternsweep ");
  append_escaped(&out, input.version);
  out.append(". The page is self-contained: it loads nothing.</footer></main></body></html>\n");
  return out;
}
