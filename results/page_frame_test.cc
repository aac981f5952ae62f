/*
 * Compares the frame's pieces with the exact HTML expected of them. File rows, the time zone row
 * and the footer are matched as whole strings, so a change of spacing or of an entity fails here;
 * the head is checked only in parts, which leaves the shared style sheet free to change after its
 * opening rule.
 */
#include "results/page_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The rows cover a count with a thousands separator, the singular for 1, and a file with 0 bars,
// which takes the plural and drops the times.
TEST(FileRow, NameAndPathEscapedOneBarOrManyAndTheirTimes) {
  struct {
    ReportFile file;
    const char *row;
  } cases[] = {
      {{"/d/a&b.csv", 2064, "2006.01.02 00:00", "2006.05.01 23:00"},
       "<dt>Role</dt><dd><b>a&amp;b.csv</b> <span class=\"mut\">(/d/a&amp;b.csv)</span> &middot; "
       "2,064 bars &middot; 2006.01.02 00:00 &ndash; 2006.05.01 23:00</dd>"},
      {{"one.csv", 1, "2006.01.02 00:00", "2006.01.02 00:00"},
       "<dt>Role</dt><dd><b>one.csv</b> <span class=\"mut\">(one.csv)</span> &middot; 1 bar "
       "&middot; 2006.01.02 00:00 &ndash; 2006.01.02 00:00</dd>"},
      {{"/empty.csv", 0, "", ""},
       "<dt>Role</dt><dd><b>empty.csv</b> <span class=\"mut\">(/empty.csv)</span> &middot; "
       "0 bars</dd>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file.path);
    std::string out;
    append_file_row(&out, "Role", c.file);
    EXPECT_EQ(out, c.row);
  }
}

TEST(PageFrame, TimeZoneUnsetAndTheFooterWithOrWithoutAScript) {
  std::string out;
  append_time_zone_row(&out, "");
  EXPECT_EQ(out, "<dt>Time zone</dt><dd><span class=\"mut\">not set</span></dd>");
  // The function appends, so the first row must go before the second is compared.
  out.clear();
  append_time_zone_row(&out, "Europe/Berlin");
  EXPECT_EQ(out, "<dt>Time zone</dt><dd>Europe/Berlin</dd>");

  std::string with, without;
  append_footer(&with, "1.0<b>", "run();");
  // The version's tag must come out escaped, while the script in the other footer stays verbatim.
  append_footer(&without, "1.0<b>", nullptr);
  EXPECT_EQ(without,
            "<footer>Written by patternsweep 1.0&lt;b&gt;. The page is self-contained: it loads "
            "nothing.</footer></main></body></html>\n");
  EXPECT_EQ(with, "<footer>Written by patternsweep 1.0&lt;b&gt;. The page is self-contained: it "
                  "loads nothing.</footer></main><script>run();</script></body></html>\n");
}

TEST(PageFrame, HeadTitleEscapedAndTheExtraStyleAfterTheShared) {
  std::string out;
  append_page_head(&out, "Walk forward: <x>.csv", ".extra{}");
  EXPECT_EQ(out.rfind("<!DOCTYPE html><html lang=\"en\"><head>", 0), 0u);
  EXPECT_NE(out.find("<title>Walk forward: &lt;x&gt;.csv</title><style>:root{"), std::string::npos);
  // Directly before the closing style tag, so nothing follows the extra rules.
  EXPECT_NE(out.find(".extra{}</style></head><body><main>"), std::string::npos);
}

}  // namespace
