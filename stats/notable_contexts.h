// The notable contexts found after a build of the context tables.
//
// A cell of by_day_hour_3 is notable when it holds at least min_cell_count
// samples and its mean move is at least min_cell_mean in size. The notable
// text has one line per notable cell, in the tables' index order:
//   "-> weekday hour oldest middle newest: count: up%/down% uprate%/downrate% mean "
// then, when any line was printed, the count-weighted mean of |mean|:
//   "=> total/count = quotient "
#pragma once

#include <string>
#include <vector>

#include "common/account_constants.h"
#include "common/text_format.h"
#include "stats/context_tables.h"

struct NotableContext {
  int weekday;   // tm_wday, 1 = Monday
  int hour;
  int oldest;    // classes of the three bars before the moving one, oldest first
  int middle;
  int newest;
  StatCell cell;
  double mean;   // cell_mean(cell)
};

// The notable cells of the tables, in index order.
std::vector<NotableContext> notable_contexts(const ContextTables &tables,
                                             const AccountConstants &constants);

// The lines of the last notable text appended through it. A cell that
// notable text lists again with the same counts and the same bits in its
// sums prints the same line, which is copied from here rather than printed
// again: the tables of one threshold pair and the next share most of their
// notable cells. The other lines' means take their text from a memo of the
// means printed before (a few hundred texts show a sweep's thousands of
// means). Each thread keeps its own.
struct NotableTextCache {
  std::vector<NotableContext> notable;   // of the last text, in index order
  std::vector<size_t> line_end;         // where each one's line ends in `lines`
  std::string lines;
  FixedTextMemo means = fixed_text_memo(5);
};

// Appends the text of the notable cells (as notable_contexts gives
// them) to *out; the same text with a cache or without.
void append_notable_text(std::string *out, const std::vector<NotableContext> &notable,
                         NotableTextCache *cache = nullptr);

