/*
 * Fills a pair's tables from its kept slot, else from an equal pair's tables or a fresh build,
 * then stores a copy in that slot; each pair index has its own slot, so no lock is taken.
 */
#include "sweep/kept_tables.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "stats/series_tables.h"

namespace {

// Compares representations, so 0.0 and -0.0 differ while a NaN matches an identical NaN.
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void size_kept_tables(KeptTables *kept, size_t pairs) {
  // Slots that remain keep their tables, which is how a later sweep finds them.
  kept->of.resize(std::min(MAX_KEPT_TABLES_BYTES / sizeof(ContextTables), pairs));
}

void take_pair_tables(KeptTables *kept, uint64_t pair, const TradingSeries &learning,
                      const SeriesMoves &moves, double t_small, double t_large,
                      const ContextTables *same, ContextTables *tables,
                      TableBuildTotals *totals) {
  const uint64_t learning_bars = learning.close.size();
  KeptPairTables *held = kept != nullptr && pair < kept->of.size() ? &kept->of[pair] : nullptr;
  if (held != nullptr && held->tables != nullptr && same_bits(held->t_small, t_small) &&
      same_bits(held->t_large, t_large) && held->learning_bars == learning_bars) {
    memcpy(tables, held->tables.get(), sizeof *tables);
    return;
  }
  if (same != nullptr) {
    memcpy(tables, same, sizeof *tables);
  } else {
    build_stats_fast(tables, learning, moves, t_small, t_large, totals);
  }
  // The held test comes first because a non-null held implies a non-null kept.
  if (held == nullptr || learning_bars < kept->least_learning_bars) return;
  std::unique_ptr<ContextTables> copy(new (std::nothrow) ContextTables);
  if (copy == nullptr) return;
  memcpy(copy.get(), tables, sizeof *tables);
  *held = {t_small, t_large, learning_bars, std::move(copy)};
}
