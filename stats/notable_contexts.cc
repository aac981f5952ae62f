#include "stats/notable_contexts.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "common/number_text.h"
#include "common/text_format.h"

namespace {

// A share truncated toward zero as the hardware's conversion does it; values
// that no 64-bit integer holds (never when both sums are finite) come out as 0.
unsigned truncate_share(double share) {
  if (!(share > -9.2e18 && share < 9.2e18)) return 0;
  return static_cast<unsigned>(static_cast<int64_t>(share));
}

}  // namespace

std::vector<NotableContext> notable_contexts(const ContextTables &tables,
                                             const AccountConstants &constants) {
  std::vector<NotableContext> notable;
  for (int day = 0; day < WEEKDAY_COUNT; ++day) {
    for (int hour = 0; hour < HOUR_COUNT; ++hour) {
      for (int oldest = 0; oldest < CLASS_COUNT; ++oldest) {
        for (int middle = 0; middle < CLASS_COUNT; ++middle) {
          for (int newest = 0; newest < CLASS_COUNT; ++newest) {
            const StatCell &cell = tables.by_day_hour_3[day][hour][oldest][middle][newest];
            if (cell.count < constants.min_cell_count) continue;
            double mean = cell_mean(cell);
            // Written so that a mean that is not a number is skipped too.
            if (!(fabs(mean) >= constants.min_cell_mean)) continue;
            notable.push_back({day + 1, hour, oldest, middle, newest, cell, mean});
          }
        }
      }
    }
  }
  return notable;
}

namespace {

// The place of a context in the tables' index order.
int context_place(const NotableContext &context) {
  return (((context.weekday * HOUR_COUNT + context.hour) * CLASS_COUNT + context.oldest) *
              CLASS_COUNT +
          context.middle) *
             CLASS_COUNT +
         context.newest;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Whether the two cells print the same line at the same place.
bool same_line(const NotableContext &a, const NotableContext &b) {
  return context_place(a) == context_place(b) && a.cell.count == b.cell.count &&
         a.cell.up_count == b.cell.up_count && a.cell.down_count == b.cell.down_count &&
         same_bits(a.cell.up_sum, b.cell.up_sum) && same_bits(a.cell.down_sum, b.cell.down_sum);
}

// With a memo the mean's text comes from it.
void append_notable_line(std::string *out, const NotableContext &context, FixedTextMemo *means) {
  const StatCell &cell = context.cell;
  double sum = cell.up_sum + cell.down_sum;
  unsigned up_share = truncate_share(cell.up_sum * 100.0 / sum);
  unsigned down_share = truncate_share(cell.down_sum * 100.0 / sum);
  uint32_t up_rate = cell.up_count * 100u / cell.count;
  uint32_t down_rate = cell.down_count * 100u / cell.count;
  // "-> %u %u %u %u %u: %u: %u%%/%u%% %u%%/%u%% %.5f \n": the integers in
  // plain digits, which is what "%u" prints, and only the mean through
  // printf, for its rounding: a printf call per integer costs far more.
  auto put = [out](std::string_view text, unsigned value) {
    out->append(text);
    append_unsigned(out, value);
  };
  put("-> ", static_cast<unsigned>(context.weekday));
  put(" ", static_cast<unsigned>(context.hour));
  put(" ", static_cast<unsigned>(context.oldest));
  put(" ", static_cast<unsigned>(context.middle));
  put(" ", static_cast<unsigned>(context.newest));
  put(": ", cell.count);
  put(": ", up_share);
  put("%/", down_share);
  put("% ", up_rate);
  put("%/", down_rate);
  if (means == nullptr) {
    append_format(out, "%% %.5f \n", context.mean);
    return;
  }
  out->append("% ");
  append_fixed_memo(out, means, context.mean);
  out->append(" \n");
}

}  // namespace

void append_notable_text(std::string *out, const std::vector<NotableContext> &notable,
                         NotableTextCache *cache) {
  double weighted_total = 0.0;
  uint32_t summed_count = 0;
  // With a cache the lines are gathered for it too, and appended at the end.
  std::string lines;
  std::vector<size_t> line_end;
  std::string *text = cache != nullptr ? &lines : out;
  size_t cached = 0;   // the first cached context not before the current one
  for (const NotableContext &context : notable) {
    bool copied = false;
    if (cache != nullptr) {
      const int place = context_place(context);
      while (cached < cache->notable.size() && context_place(cache->notable[cached]) < place) {
        ++cached;
      }
      if (cached < cache->notable.size() && same_line(cache->notable[cached], context)) {
        const size_t begin = cached == 0 ? 0 : cache->line_end[cached - 1];
        lines.append(cache->lines, begin, cache->line_end[cached] - begin);
        copied = true;
      }
    }
    if (!copied) append_notable_line(text, context, cache != nullptr ? &cache->means : nullptr);
    if (cache != nullptr) line_end.push_back(lines.size());
    weighted_total += fabs(context.mean) * context.cell.count;
    summed_count += context.cell.count;
  }
  if (cache != nullptr) out->append(lines);
  if (summed_count != 0) {
    append_format(out, "=> %.4f/%u = %.5f \n", weighted_total, summed_count,
                  weighted_total / static_cast<double>(summed_count));
  }
  if (cache != nullptr) {
    // Copied first, so that a copy that cannot be had leaves the cache as it
    // was rather than its contexts and lines apart.
    std::vector<NotableContext> kept = notable;
    cache->notable.swap(kept);
    cache->line_end = std::move(line_end);
    cache->lines = std::move(lines);
  }
}
