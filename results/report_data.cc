/*
 * Turns the sweep's runs and pairs into the figures and rankings its page shares. report_data
 * works out the runs' figures first, because both the choice of a pair's best run and the colour
 * limit read them, and it needs the limit before it can count the runs beyond it.
 * best_reported_runs works from the runs alone but ranks by the same higher_net.
 */
#include "results/report_data.h"

#include <algorithm>

#include "common/text_format.h"
#include "results/html_text.h"

namespace {

// The colour scale ends at this quantile of |net profit|, so that a few
// outliers do not wash out every other cell.
constexpr double SCALE_QUANTILE = 0.99;

// The smallest of 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8 or 10 times a power of
// ten that is at least value (> 0), so that the legend's ticks read simply.
double nice_ceiling(double value) {
  constexpr double MANTISSAS[] = {1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8};
  double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : MANTISSAS) {
    // For 250 the power is 100, 2 * 100 falls short and 2.5 * 100 is returned; for 900 even 8 *
    // 100 falls short, so the result is 1000.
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
  // Nearest rank, counted from 0: 250 sizes give ceil(247.5) - 1 = 247, which leaves two larger
  // ones above; a single size gives rank 0.
  size_t rank = static_cast<size_t>(std::ceil(SCALE_QUANTILE * sizes.size())) - 1;
  std::nth_element(sizes.begin(), sizes.begin() + rank, sizes.end());
  return nice_ceiling(sizes[rank]);
}

}  // namespace

ReportData report_data(const std::vector<RunRecord> &runs, const std::vector<PairRecord> &pairs) {
  ReportData data{runs, pairs, {}, {}, {}, 0, 1.0, 0};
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
      // The first run is taken whatever its profit, even NaN, and a later one must be strictly
      // higher, so a tie keeps the earlier run. A pair without runs keeps NO_RUN.
      if (best == NO_RUN || higher_net(data.figures[i].net_profit, data.figures[best].net_profit)) {
        best = i;
      }
    }
    data.best_of_pair.push_back(best);
  }
  data.limit = scale_limit(data.figures);
  for (const RunFigures &f : data.figures) {
    // A NaN compares false and is not counted; an infinite profit is.
    data.beyond_limit += std::fabs(f.net_profit) > data.limit;
  }
  return data;
}

std::vector<size_t> best_reported_runs(const std::vector<RunRecord> &runs, size_t count) {
  std::vector<size_t> reported;
  std::vector<double> nets(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    nets[i] = run_figures(runs[i].account).net_profit;
    if (runs[i].reported) reported.push_back(i);
  }
  // nets is indexed by run, not by place in reported, so the comparison can look up the indices
  // being sorted.
  std::stable_sort(reported.begin(), reported.end(),
                   [&](size_t a, size_t b) { return higher_net(nets[a], nets[b]); });
  if (reported.size() > count) reported.resize(count);
  return reported;
}

void append_pair_id(std::string *out, size_t pair) { append_format(out, "p%zu", pair); }

void append_pair_thresholds(std::string *out, const PairRecord &pair, const char *between) {
  append_fixed(out, pair.t_small, 4);
  out->append(between);
  append_fixed(out, pair.t_large, 4);
}
