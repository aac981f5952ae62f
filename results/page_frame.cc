/*
 * Builds a page by appending HTML to one string owned by the caller, with no state kept between
 * calls. Elements opened by one function are closed by another: append_page_head leaves main open
 * for append_footer, and append_header_start leaves the header and its list open for
 * append_header_end. A call left out or out of order therefore gives badly nested HTML. The
 * arguments heading, role, extra_style and script are appended unescaped.
 */
#include "results/page_frame.h"

#include "results/html_text.h"
#include "results/report_assets.h"

void append_page_head(std::string *out, std::string_view title, std::string_view extra_style) {
  out->append(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>");
  append_escaped(out, title);
  out->append("</title><style>");
  out->append(PAGE_STYLE);
  // Comes after the shared sheet so that a page's rule wins over a shared one of equal
  // specificity.
  out->append(extra_style);
  out->append("</style></head><body><main>");
}

void append_header_start(std::string *out, std::string_view heading,
                         std::span<const ReportFile> files) {
  out->append("<header><h1>");
  out->append(heading);
  out->append("</h1><p class=\"sub\">");
  for (size_t i = 0; i < files.size(); ++i) {
    // The arrow goes before every name but the first, so a single file shows none.
    if (i != 0) out->append(" &rarr; ");
    append_escaped(out, file_name(files[i].path));
  }
  out->append("</p><dl class=\"meta\">");
}

void append_file_row(std::string *out, const char *role, const ReportFile &file) {
  out->append("<dt>");
  out->append(role);
  out->append("</dt><dd><b>");
  append_escaped(out, file_name(file.path));
  out->append("</b> <span class=\"mut\">(");
  append_escaped(out, file.path);
  out->append(")</span> &middot; ");
  append_count(out, file.bars);
  out->append(file.bars == 1 ? " bar" : " bars");
  // Only first_bar is tested, so a caller that fills it must fill last_bar too.
  if (!file.first_bar.empty()) {
    out->append(" &middot; ");
    append_escaped(out, file.first_bar);
    out->append(" &ndash; ");
    append_escaped(out, file.last_bar);
  }
  out->append("</dd>");
}

void append_time_zone_row(std::string *out, const std::string &time_zone) {
  out->append("<dt>Time zone</dt><dd>");
  if (time_zone.empty()) {
    out->append("<span class=\"mut\">not set</span>");
  } else {
    append_escaped(out, time_zone);
  }
  out->append("</dd>");
}

void append_header_end(std::string *out, double run_seconds, std::string_view version) {
  out->append("<dt>Run time</dt><dd>");
  append_run_time(out, run_seconds);
  out->append("</dd><dt>Version</dt><dd>patternsweep ");
  append_escaped(out, version);
  out->append("</dd></dl></header>");
}

void append_footer(std::string *out, std::string_view version, const char *script) {
  out->append("<footer>Written by patternsweep ");
  append_escaped(out, version);
  out->append(". The page is self-contained: it loads nothing.</footer></main>");
  // The script follows main, so the page's elements exist when it runs. It must not contain a
  // closing script tag, which would end it early.
  if (script != nullptr) {
    out->append("<script>");
    out->append(script);
    out->append("</script>");
  }
  out->append("</body></html>\n");
}
