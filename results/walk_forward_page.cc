/*
 * Builds a walk-forward page as one string, appended to from top to bottom: the frame's head and
 * rows, the windows table, the efficiency, the equity chart and the footer. The totals are summed
 * while the table rows are written, so the total row and the efficiency have to come after the
 * loop. Windows without a chosen run keep their row but add nothing to the totals. A ratio or
 * chart without data is replaced by a dash or a sentence.
 */
#include "results/walk_forward_page.h"

#include <cmath>

#include "common/text_format.h"
#include "results/html_text.h"

std::string render_walk_forward_report(const WalkForwardReportInput &input) {
  std::string out;
  append_page_head(&out, "Walk forward: " + std::string(file_name(input.file.path)), "");
  append_header_start(&out, "Walk-forward report", {&input.file, 1});
  append_file_row(&out, "Bar file", input.file);
  append_time_zone_row(&out, input.time_zone);
  // The trade length is passed twice because the windows also advance by it: with 3 months, each
  // window starts 3 months after the one before.
  append_format(&out, "<dt>Windows</dt><dd>%zu: learn %d months, trade the %d after them, "
                      "move on by %d</dd>",
                input.windows.size(), input.learn_months, input.trade_months,
                input.trade_months);
  append_header_end(&out, input.run_seconds, input.version);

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
      // Closes and reopens cells around the dashes, so a row without a run still fills the three
      // columns that the other branch fills.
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
  // When the in-sample total is zero this is 0/0 or x/0, a NaN or an infinity, which the test
  // below turns into a dash; 25 over 100 prints 0.250.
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
  out.append("</section>");
  append_footer(&out, input.version, nullptr);
  return out;
}
