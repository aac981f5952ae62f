/*
 * Turns an OverfittingSummary into HTML: a full section with two inline SVG charts, and a
 * one-paragraph verdict that links to that section by its id. Nothing is estimated here beyond
 * binning and chart scaling; the figures come from the summary. Its flags decide what appears: the
 * split figures need has_cscv, the Sharpe figures need both has_best and has_sharpe, and the notes
 * are written whenever there are some. Section and verdict share the same Sharpe comparison and
 * sentence, so they cannot contradict each other.
 */
#include "results/overfitting_section.h"

#include <algorithm>
#include <cmath>

#include "common/text_format.h"
#include "sweep/sweep_consumer.h"
#include "results/html_text.h"

namespace {

// Luck alone puts the in-sample best into the lower half out of sample in
// about half of the splits: a PBO at or above this says luck.
constexpr double LUCK_PBO = 0.5;

constexpr int HISTOGRAM_BINS = 40;
// Bins along each axis, so the scatter has 48 * 48 cells.
constexpr int SCATTER_BINS = 48;
// In viewBox units. The margins leave a plot area 462 wide and 200 high, whose bottom edge lies at
// y = 210.
constexpr double CHART_W = 520, CHART_H = 240, LEFT = 46, BOTTOM = 30, TOP = 10, RIGHT = 12;

void append_number(std::string *out, double value, int decimals) {
  // Unlike append_fixed, this shows infinities and NaN alike as a dash, so a figure that could not
  // be found does not read as a number.
  if (!std::isfinite(value)) {
    out->append("&ndash;");
    return;
  }
  append_fixed(out, value, decimals);
}

void append_axis_label(std::string *out, double x, double y, const char *anchor, double value,
                       int decimals) {
  // The anchor is a class name, not an SVG attribute: the page's style sheet has to give it its
  // effect.
  append_format(out, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\">", anchor, x, y);
  append_fixed(out, value, decimals);
  out->append("</text>");
}

// Decimals for the labels of a range's two ends: about two significant
// digits of its span.
int decimals_for(double span) {
  // Also catches a NaN span, for which the logarithm below would give no usable digit count.
  if (!(span > 0.0)) return 2;
  // A span of 0.05 gives ceil(1.3) + 1 = 3 decimals and one of 7.5 gives 1; a span of 250 gives
  // -1, which the clamp raises to 0.
  int decimals = static_cast<int>(std::ceil(-std::log10(span))) + 1;
  return std::clamp(decimals, 0, 6);
}

// The histogram of lambda = ln(omega / (1 - omega)) over the splits: the
// overfit ones (lambda <= 0) red, the others blue, with the zero marked.
void append_logit_histogram(std::string *out, const CscvResult &cscv) {
  double low = INFINITY, high = -INFINITY;
  for (const CscvSplit &split : cscv.splits) {
    if (!std::isfinite(split.logit)) continue;
    low = std::min(low, split.logit);
    high = std::max(high, split.logit);
  }
  // Without a single finite logit, low is still +inf and high -inf, and the figure is left out.
  if (!(low <= high)) return;
  // Zero is brought into the range so that its marker lies inside the plot. The margins keep the
  // span at 0.02 or more, so the divisions by high - low hold even when all logits are equal.
  low = std::min(low, 0.0) - 0.01;
  high = std::max(high, 0.0) + 0.01;
  int bins[HISTOGRAM_BINS] = {};
  int overfit[HISTOGRAM_BINS] = {};
  for (const CscvSplit &split : cscv.splits) {
    if (!std::isfinite(split.logit)) continue;
    // With low = -2.01 and high = 3.01, a logit of 0 gives 2.01 / 5.02 * 40 = 16.02 and lands in
    // bin 16. The clamp keeps the index within the arrays whatever the rounding does.
    int bin = std::clamp(static_cast<int>((split.logit - low) / (high - low) * HISTOGRAM_BINS), 0,
                         HISTOGRAM_BINS - 1);
    ++bins[bin];
    overfit[bin] += split.overfit;
  }
  // At least 1, since a finite logit has been counted by now, so it can divide the bar heights.
  int tallest = *std::max_element(bins, bins + HISTOGRAM_BINS);
  double plot_w = CHART_W - LEFT - RIGHT, plot_h = CHART_H - TOP - BOTTOM;
  out->append("<figure class=\"of\" id=\"logits\"><figcaption>Logit &lambda; of the "
              "in-sample best's out-of-sample rank, over the ");
  append_count(out, cscv.splits.size());
  out->append(" splits</figcaption>");
  append_format(out, "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\">", CHART_W, CHART_H);
  for (int i = 0; i < HISTOGRAM_BINS; ++i) {
    if (bins[i] == 0) continue;
    double x = LEFT + plot_w * i / HISTOGRAM_BINS;
    double h = plot_h * bins[i] / tallest;
    // A bin that holds both kinds (the one at zero) shows the overfit part first.
    double h_overfit = h * overfit[i] / bins[i];
    // SVG's y grows downwards, so a bar starts at its top edge. With 8 splits in the bin, 2 of
    // them overfit, and a tallest bin of 16, h is 100 and h_overfit 25: the overfit part spans y
    // 185 to 210 and the rest 110 to 185. Both titles give the whole bin's count, and the width is
    // one unit short to leave a gap between bars.
    append_format(out,
                  "<rect class=\"lo\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
                  "<title>%d splits</title></rect>",
                  x, TOP + plot_h - h_overfit, plot_w / HISTOGRAM_BINS - 1, h_overfit, bins[i]);
    if (h > h_overfit) {
      append_format(out,
                    "<rect class=\"hi\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
                    "<title>%d splits</title></rect>",
                    x, TOP + plot_h - h, plot_w / HISTOGRAM_BINS - 1, h - h_overfit, bins[i]);
    }
  }
  double zero_x = LEFT + plot_w * (0.0 - low) / (high - low);
  append_format(out, "<line class=\"zl\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>",
                zero_x, TOP, zero_x, TOP + plot_h);
  append_format(out, "<line class=\"tk\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", LEFT,
                TOP + plot_h, LEFT + plot_w, TOP + plot_h);
  int decimals = decimals_for(high - low);
  append_axis_label(out, LEFT, CHART_H - 12, "s", low, decimals);
  append_axis_label(out, zero_x, CHART_H - 12, "c", 0.0, 0);
  append_axis_label(out, LEFT + plot_w, CHART_H - 12, "e", high, decimals);
  append_format(out, "<text class=\"r\" x=\"%.1f\" y=\"%.1f\">%d</text>", LEFT - 4, TOP + 4,
                tallest);
  append_format(out, "<text class=\"c an\" x=\"%.1f\" y=\"%.1f\">&lambda; (overfit at or below "
                     "0)</text>",
                LEFT + plot_w / 2, CHART_H - 1);
  out->append("</svg></figure>");
}

// The in-sample best's out-of-sample metric against its in-sample one, as a
// density of the splits, with the least-squares line.
void append_degradation_scatter(std::string *out, const CscvResult &cscv) {
  // Two passes over the splits: the first finds the ranges and sums, the second fills the cells.
  // Both must skip the same splits, or a skipped one would be binned without having shaped the
  // range.
  double x_low = INFINITY, x_high = -INFINITY, y_low = INFINITY, y_high = -INFINITY;
  double sum_x = 0.0, sum_y = 0.0, n = 0.0;
  for (const CscvSplit &split : cscv.splits) {
    if (!std::isfinite(split.in_sample_metric) || !std::isfinite(split.out_of_sample_metric)) {
      continue;
    }
    x_low = std::min(x_low, split.in_sample_metric);
    x_high = std::max(x_high, split.in_sample_metric);
    y_low = std::min(y_low, split.out_of_sample_metric);
    y_high = std::max(y_high, split.out_of_sample_metric);
    sum_x += split.in_sample_metric;
    sum_y += split.out_of_sample_metric;
    n += 1.0;
  }
  if (n == 0.0) return;
  // The y range takes in zero for the break-even line drawn below; the x range stays at the data's
  // own ends.
  y_low = std::min(y_low, 0.0);
  y_high = std::max(y_high, 0.0);
  // A range of a single value would divide by zero in the scaling, so it is widened to 1. For y
  // this happens only when all the results are zero.
  if (x_high == x_low) x_high = x_low + 1.0;
  if (y_high == y_low) y_high = y_low + 1.0;
  std::vector<int> density(SCATTER_BINS * SCATTER_BINS, 0);
  for (const CscvSplit &split : cscv.splits) {
    if (!std::isfinite(split.in_sample_metric) || !std::isfinite(split.out_of_sample_metric)) {
      continue;
    }
    // The clamp is needed for the maximum itself: it scales to exactly 48, one past the last
    // column, and is put into column 47. The rows work the same way.
    int col = std::clamp(static_cast<int>((split.in_sample_metric - x_low) / (x_high - x_low) *
                                          SCATTER_BINS),
                         0, SCATTER_BINS - 1);
    int row = std::clamp(static_cast<int>((split.out_of_sample_metric - y_low) /
                                          (y_high - y_low) * SCATTER_BINS),
                         0, SCATTER_BINS - 1);
    // Row 0 holds the lowest out-of-sample results, which are drawn at the bottom.
    ++density[row * SCATTER_BINS + col];
  }
  int densest = *std::max_element(density.begin(), density.end());
  double plot_w = CHART_W - LEFT - RIGHT, plot_h = CHART_H - TOP - BOTTOM;
  // These map data to plot positions, with y turned over: y_low lands on 210 and y_high on 10.
  auto px = [&](double x) { return LEFT + plot_w * (x - x_low) / (x_high - x_low); };
  auto py = [&](double y) { return TOP + plot_h - plot_h * (y - y_low) / (y_high - y_low); };
  out->append("<figure class=\"of\" id=\"degradation\"><figcaption>Out-of-sample against "
              "in-sample net result of the in-sample best, one point per split, with the "
              "fitted line</figcaption>");
  append_format(out, "<svg viewBox=\"0 0 %.0f %.0f\" role=\"img\">", CHART_W, CHART_H);
  double cell_w = plot_w / SCATTER_BINS, cell_h = plot_h / SCATTER_BINS;
  for (int row = 0; row < SCATTER_BINS; ++row) {
    for (int col = 0; col < SCATTER_BINS; ++col) {
      int count = density[row * SCATTER_BINS + col];
      if (count == 0) continue;
      // The rectangle's y is its top edge, hence row + 1. Opacity runs from just above 0.25 to 1,
      // by the square root so that sparse cells stay visible beside dense ones: 4 splits against a
      // densest cell of 16 give 0.25 + 0.75 * 0.5 = 0.625.
      append_format(out,
                    "<rect class=\"dn\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                    "fill-opacity=\"%.2f\"><title>%d splits</title></rect>",
                    LEFT + col * cell_w, TOP + plot_h - (row + 1) * cell_h, cell_w, cell_h,
                    0.25 + 0.75 * std::sqrt(static_cast<double>(count) / densest), count);
    }
  }
  append_format(out, "<line class=\"zl\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", LEFT,
                py(0.0), LEFT + plot_w, py(0.0));
  // slope_of gives NaN when the in-sample metric does not vary, and then no line is drawn.
  if (std::isfinite(cscv.degradation_slope)) {
    // A least-squares line passes through the point of means, so the slope and the two means fix
    // it without a stored intercept. A metric that is not finite makes slope_of return NaN, so
    // when a slope from there is drawn, these means cover the same splits as it does.
    double mean_x = sum_x / n, mean_y = sum_y / n;
    double slope = cscv.degradation_slope;
    append_format(out, "<line class=\"fit\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>",
                  px(x_low), py(mean_y + slope * (x_low - mean_x)), px(x_high),
                  py(mean_y + slope * (x_high - mean_x)));
  }
  append_format(out, "<line class=\"tk\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", LEFT,
                TOP + plot_h, LEFT + plot_w, TOP + plot_h);
  append_axis_label(out, LEFT, CHART_H - 12, "s", x_low, 2);
  append_axis_label(out, LEFT + plot_w, CHART_H - 12, "e", x_high, 2);
  append_axis_label(out, LEFT - 4, TOP + 4, "r", y_high, 2);
  append_axis_label(out, LEFT - 4, TOP + plot_h, "r", y_low, 2);
  append_format(out, "<text class=\"c an\" x=\"%.1f\" y=\"%.1f\">in-sample net result</text>",
                LEFT + plot_w / 2, CHART_H - 1);
  out->append("</svg></figure>");
}

// Whether the best run's Sharpe ratio is above what the best of as many
// unskilled trials would reach by luck.
bool sharpe_above_luck(const OverfittingSummary &summary) {
  // Strictly above: an equal ratio, or a NaN on either side, counts as not above luck.
  return summary.best_moments.sharpe > summary.expected_max_sharpe;
}

// The reading of the deflated Sharpe ratio, one sentence.
void append_sharpe_reading(std::string *out, const OverfittingSummary &summary) {
  // Both sentences take exactly one %zu, so the single argument fits whichever is chosen; a
  // reworded sentence has to keep that.
  append_format(out,
                sharpe_above_luck(summary)
                    ? "The best run's Sharpe ratio is above what the best of %zu unskilled "
                      "trials would reach."
                    : "The best run's Sharpe ratio is below what the best of %zu unskilled "
                      "trials would reach.",
                summary.sharpe_trials);
}

// Why figures could not be found, joined by semicolons.
void append_notes(std::string *out, const OverfittingSummary &summary) {
  for (size_t i = 0; i < summary.notes.size(); ++i) {
    // No full stop is added at the end. The callers write it, and check first that there are
    // notes, so an empty list leaves no stray punctuation.
    if (i != 0) out->append("; ");
    append_escaped(out, summary.notes[i]);
  }
}

}  // namespace

void append_overfitting_section(std::string *out, const OverfittingSummary &summary) {
  out->append("<section id=\"overfitting\"><h2>Overfitting</h2>");
  // The 16 blocks and the 8 taken in-sample are fixed words here, while cscv gets its block count
  // as an argument; a change of that count has to be made in this text too. With 16 blocks there
  // are 12,870 splits.
  out->append(
      "<p>How much of the best result is the luck of picking the best of many? The traded bars "
      "are cut into 16 blocks; every way of taking 8 of them as in-sample and the other 8 as "
      "out-of-sample is a split. In each, the run best in-sample is ranked out-of-sample: the "
      "probability of backtest overfitting (PBO) is the share of splits in which it falls into "
      "the lower half (Bailey, Borwein, L&oacute;pez de Prado and Zhu, 2014).</p>");
  if (summary.has_cscv) {
    const CscvResult &c = summary.cscv;
    out->append("<dl class=\"meta\"><dt>PBO</dt><dd><b>");
    // The summary holds shares from 0 to 1; the page shows percentages.
    append_number(out, 100.0 * c.pbo, 1);
    out->append("%</b> <span class=\"mut\">of ");
    append_count(out, c.combinations);
    out->append(" splits</span></dd>");
    out->append("<dt>Out-of-sample loss</dt><dd>");
    append_number(out, 100.0 * c.prob_oos_loss, 1);
    out->append("% of the splits: the in-sample best loses out of sample</dd>");
    out->append("<dt>Degradation slope</dt><dd>");
    // The slope is NaN when the in-sample results are all the same, and then appears as a dash.
    append_number(out, c.degradation_slope, 3);
    out->append(" <span class=\"mut\">(out-of-sample result per unit of in-sample result; 1 "
                "would keep it all)</span></dd></dl>");
    out->append("<div class=\"ofs\">");
    append_logit_histogram(out, c);
    append_degradation_scatter(out, c);
    out->append("</div>");
  }
  out->append("<h3>Deflated Sharpe ratio</h3><p>The best per-bar Sharpe ratio of many trials "
              "is high by chance alone; the deflated Sharpe ratio is the probability that the "
              "best run's true Sharpe ratio beats what the best of that many unskilled trials "
              "would show (Bailey and L&oacute;pez de Prado, 2014).</p>");
  if (summary.has_best && summary.has_sharpe) {
    const StrategyParams &p = summary.best_params;
    out->append("<dl class=\"meta\"><dt>Best Sharpe ratio</dt><dd>");
    append_number(out, summary.best_moments.sharpe, 4);
    // The parameters go through a scratch string because the last character that append_param_line
    // writes is dropped before the text is put in parentheses. pop_back needs the line to be
    // non-empty.
    std::string line;
    append_param_line(&line, p);
    line.pop_back();
    out->append(" per bar <span class=\"mut\">(");
    out->append(line);
    out->append(")</span></dd>");
    out->append("<dt>Expected best of ");
    append_count(out, summary.sharpe_trials);
    out->append(" unskilled trials</dt><dd>");
    append_number(out, summary.expected_max_sharpe, 4);
    out->append("</dd><dt>Deflated Sharpe ratio</dt><dd><b>");
    append_number(out, summary.best_dsr, 3);
    out->append("</b> <span class=\"mut\">(probabilistic Sharpe ratio against 0: ");
    append_number(out, summary.best_psr, 3);
    out->append(")</span></dd></dl><p class=\"reading\">");
    append_sharpe_reading(out, summary);
    out->append("</p>");
  }
  // Independent of the blocks above: notes may stand beside figures that were found or take the
  // place of missing ones.
  if (!summary.notes.empty()) {
    out->append("<p class=\"empty\">");
    append_notes(out, summary);
    out->append(".</p>");
  }
  out->append("</section>");
}

void append_overfitting_verdict(std::string *out, const OverfittingSummary &summary) {
  const bool sharpe_known = summary.has_best && summary.has_sharpe;
  // Written as a negated comparison so that a PBO of exactly 0.5, and also a NaN, falls on the
  // side of luck.
  const bool pbo_luck = summary.has_cscv && !(summary.cscv.pbo < LUCK_PBO);
  const bool sharpe_luck = sharpe_known && !sharpe_above_luck(summary);
  // One known test that points to luck is enough for that verdict, whereas skill needs both tests
  // known and neither pointing to luck. A PBO of 0.2 with no Sharpe figures is therefore neither,
  // and reads as not tested.
  const bool luck = pbo_luck || sharpe_luck;
  const bool skill = !luck && summary.has_cscv && sharpe_known;
  // Each opening leaves the paragraph and the bold element open; the next append closes the bold
  // one, and the last append of the function closes the paragraph.
  out->append(luck    ? "<p class=\"verdict luck\" id=\"verdict\"><b>Not distinguishable"
              : skill ? "<p class=\"verdict skill\" id=\"verdict\"><b>Distinguishable"
                      : "<p class=\"verdict\" id=\"verdict\"><b>Not tested against");
  // The first two openings continue with "from", while the untested one already ends in "against",
  // so the two choices must be changed together.
  out->append(luck || skill ? " from the luck of picking the best of many.</b> PBO "
                            : " the luck of picking the best of many.</b> PBO ");
  if (summary.has_cscv) {
    out->append("<b>");
    append_number(out, 100.0 * summary.cscv.pbo, 1);
    out->append("%</b> of ");
    append_count(out, summary.cscv.combinations);
    out->append(" splits (luck alone gives about half)");
  } else {
    // The label is written either way, so a missing PBO shows as a dash and the sentence keeps its
    // shape; the Sharpe ratio below does the same.
    out->append("&ndash;");
  }
  out->append(" &middot; deflated Sharpe ratio ");
  if (sharpe_known) {
    out->append("<b>");
    append_number(out, summary.best_dsr, 3);
    out->append("</b>. ");
    append_sharpe_reading(out, summary);
  } else {
    out->append("&ndash;.");
  }
  if (!summary.notes.empty()) {
    out->append(" <span class=\"mut\">");
    append_notes(out, summary);
    out->append(".</span>");
  }
  // The link's target is the id that append_overfitting_section writes, so it leads somewhere only
  // on a page that also holds that section.
  out->append(" <a href=\"#overfitting\">Overfitting &darr;</a></p>");
}
