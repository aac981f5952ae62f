/*
 * Renders summaries with chosen figures into HTML strings and checks the text that comes out. The
 * first test looks at the section alone. The second renders the verdict and the section from one
 * summary and looks for the section's reading inside the verdict, so the two cannot drift apart in
 * wording. The third clears has_sharpe, which leaves the verdict only the PBO to go by. Both
 * functions append to their string, so every case starts with empty ones.
 */
#include "results/overfitting_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/report_test_fixtures.h"

namespace {

// The third case has no CSCV: the reading must still appear, while the two charts give way to the
// note that says why.
TEST(OverfittingSection, ReadsTheDeflatedSharpeRatioAndDrawsTheSplits) {
  struct {
    double sharpe, expected_max;
    bool with_cscv;
    const char *reading;
  } cases[] = {
      {0.2, 0.1, true, "The best run's Sharpe ratio is above what the best of 2 unskilled "
                       "trials would reach."},
      {0.05, 0.1, true, "The best run's Sharpe ratio is below what the best of 2 unskilled "
                        "trials would reach."},
      {0.05, 0.1, false, "The best run's Sharpe ratio is below what the best of 2 unskilled "
                         "trials would reach."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reading);
    std::string page;
    append_overfitting_section(&page, summary_of(c.sharpe, c.expected_max, c.with_cscv));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(page.rfind("<section id=\"overfitting\">", 0), 0u);
    EXPECT_NE(page.find(c.reading), std::string::npos);
    EXPECT_NE(page.find("SL=0.1000 TP=0.1000 T=0.0002/0.0012"), std::string::npos);
    // Comparing with the flag fails both a chart missing with CSCV and a chart drawn without it.
    EXPECT_EQ(page.find("id=\"logits\"") != std::string::npos, c.with_cscv);
    EXPECT_EQ(page.find("id=\"degradation\"") != std::string::npos, c.with_cscv);
    if (c.with_cscv) {
      EXPECT_NE(page.find("<b>50.0%</b>"), std::string::npos);
      EXPECT_NE(page.find("class=\"fit\""), std::string::npos) << "the fitted line";
    } else {
      EXPECT_NE(page.find("fewer than 32 traded bars &lt;here&gt;."), std::string::npos);
    }
  }
}

// The verdict answers in the section's words: "luck" when either test says
// so, "skill" when both say otherwise, untested when a test is missing and
// the other does not say luck; with the figures it rests on.
TEST(OverfittingVerdict, AgreesWithTheSectionAndGivesItsFigures) {
  // The second row fixes the boundary: at a PBO of exactly 0.5 the verdict is luck although the
  // Sharpe ratio, 0.2 against 0.1, is above. The last row shows that a low Sharpe ratio settles
  // the verdict even when no PBO exists.
  struct {
    const char *name;
    OverfittingSummary summary;
    const char *opening;
    const char *figures;   // "" when no PBO can be shown
  } cases[] = {
      {"both above luck", summary_of(0.2, 0.1, true, 0.25),
       "<p class=\"verdict skill\" id=\"verdict\"><b>Distinguishable from the luck",
       "PBO <b>25.0%</b> of 2 splits"},
      {"a PBO of one half is luck", summary_of(0.2, 0.1, true, 0.5),
       "<p class=\"verdict luck\" id=\"verdict\"><b>Not distinguishable from the luck",
       "PBO <b>50.0%</b> of 2 splits"},
      {"a Sharpe ratio below the luck of the best", summary_of(0.05, 0.1, true, 0.25),
       "<p class=\"verdict luck\" id=\"verdict\"><b>Not distinguishable from the luck",
       "PBO <b>25.0%</b> of 2 splits"},
      {"no CSCV, the Sharpe ratio above", summary_of(0.2, 0.1, false),
       "<p class=\"verdict\" id=\"verdict\"><b>Not tested against the luck", ""},
      {"no CSCV, the Sharpe ratio below", summary_of(0.05, 0.1, false),
       "<p class=\"verdict luck\" id=\"verdict\"><b>Not distinguishable from the luck", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string verdict, section;
    append_overfitting_verdict(&verdict, c.summary);
    append_overfitting_section(&section, c.summary);
    EXPECT_EQ(verdict.rfind(c.opening, 0), 0u) << verdict;
    EXPECT_EQ(occurrences(verdict, "<p"), 1u) << "one line";
    EXPECT_EQ(verdict.substr(verdict.size() - 4), "</p>");
    std::string reading = between(section, "<p class=\"reading\">", "</p>");
    // Fatal, because an empty reading would be found in any verdict and the next check would pass
    // without testing anything.
    ASSERT_FALSE(reading.empty());
    EXPECT_NE(verdict.find(reading), std::string::npos) << "the section's reading, word for word";
    EXPECT_NE(verdict.find("deflated Sharpe ratio <b>0.400</b>"), std::string::npos);
    EXPECT_NE(verdict.find("<a href=\"#overfitting\">"), std::string::npos);
    if (c.figures[0] != '\0') {
      EXPECT_NE(verdict.find(c.figures), std::string::npos);
      // Only the number is shared: from "PBO 25.0% of 2 splits" this takes 25.0% and looks for it
      // in the section, whose wording around it may differ.
      EXPECT_NE(section.find(between(c.figures, "<b>", "</b>")), std::string::npos)
          << "the section's PBO";
    } else {
      EXPECT_NE(verdict.find("PBO &ndash;"), std::string::npos);
      EXPECT_NE(verdict.find("fewer than 32 traded bars &lt;here&gt;"), std::string::npos);
    }
  }
}

// Without a best run's Sharpe ratio the verdict rests on the PBO alone:
// luck when it says so, else untested.
TEST(OverfittingVerdict, WithoutASharpeRatioOnlyAHighPboDecides) {
  for (double pbo : {0.25, 0.75}) {
    SCOPED_TRACE(pbo);
    OverfittingSummary summary = summary_of(0.2, 0.1, true, pbo);
    // The Sharpe figures stay at 0.2 against 0.1, so a verdict that ignored the flag would call
    // the run with a PBO of 0.25 distinguishable and fail below.
    summary.has_sharpe = false;
    summary.notes.push_back("fewer than two trials");
    std::string verdict;
    append_overfitting_verdict(&verdict, summary);
    EXPECT_EQ(verdict.rfind(pbo < 0.5 ? "<p class=\"verdict\" id=\"verdict\"><b>Not tested"
                                      : "<p class=\"verdict luck\" id=\"verdict\"><b>Not "
                                        "distinguishable",
                            0),
              0u)
        << verdict;
    EXPECT_NE(verdict.find("deflated Sharpe ratio &ndash;."), std::string::npos);
    // The reading's sentence must be gone too, since there is no ratio to compare; the dash
    // checked above does not match this text.
    EXPECT_EQ(verdict.find("Sharpe ratio is"), std::string::npos);
    EXPECT_NE(verdict.find("fewer than two trials"), std::string::npos);
  }
}

}  // namespace
