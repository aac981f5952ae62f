// Workers take whatever unit can run at once: a part of a prepared pair,
// earliest pair first (the sweep's last parts longest first), else the
// preparation of the earliest pair that has none yet. The calling thread
// hands the results to the consumers in sweep order as units complete.
// Workers stay within a window of pairs and a window of parts ahead of the
// calling thread, and a pair holds one of the window's sets of tables from
// its preparation until its last part is done, so the tables and results
// held stay bounded whatever the grid. Pairs that class every bar as an
// earlier pair does share its work: its tables, when they class the
// learning bars alike, and its results, when they class the trading bars
// alike too (same_classes_pairs).
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "sweep/parallel_sweep.h"
#include "sweep/shards.h"
#include "sweep/sweep_timeline.h"
#include "sim/backtest.h"
#include "sim/lane_backtest.h"
#include "stats/context_tables.h"
#include "stats/notable_contexts.h"
#include "stats/series_tables.h"
#include "stats/trading_series.h"

namespace {

// Backtests a part holds at most: bounds the results waiting to be handed on.
constexpr uint64_t MAX_PART_POINTS = 2048;

// How a pair's swept points are cut into parts. Its lanes walk cheapest
// together where they are alike, and lanes of one entry class (tcto, tmeo)
// whose exit rules differ only a little walk as one group until the rules
// part them (sim/lane_state.h). A pair's grid order runs over the (sl, tp)
// outermost, the classes next and the (tctc, tmec) innermost, so a run of
// points holds a few classes of one sl and tp. A whole pair whose grid has
// several (sl, tp) is therefore cut by classes: a part holds every point of
// classes_per_part classes, one block of points for each (sl, tp). Other
// pairs are cut into runs of points, or, when a pair is split only to share
// it out, into interleaved parts of about the same mix of points and so
// about the same cost.
enum class CutKind { RUNS, INTERLEAVED, CLASSES };

struct PairCut {
  CutKind kind;
  uint64_t parts;
  uint64_t classes_per_part;    // CLASSES: the last part may hold fewer
  uint64_t class_points;        // CLASSES: the points of a class within one block
  uint64_t classes;             // CLASSES: of the grid
};

// The points of a part: point_count of them in blocks of block_points, each
// from first_point + b * block_stride on, every stride-th (PairCut).
struct Part {
  uint64_t first_point;
  uint64_t point_count;
  uint64_t stride;
  uint64_t block_points;
  uint64_t block_stride;
  uint64_t first_index;         // of the first point among the pair's swept points
  std::vector<Account> accounts;
  std::vector<RunPath> paths;   // when the sweep records them
  bool handed_out = false;
  bool done = false;
};

// The part's i-th point.
inline uint64_t part_point(const Part &part, uint64_t i) {
  return part.first_point + i / part.block_points * part.block_stride +
         i % part.block_points * part.stride;
}

enum class Preparation { NOT_STARTED, RUNNING, DONE };

// What a pair's preparation builds and its parts read. Parts may need a
// signal table for a tctc of their own from the tables; the signals of the
// grid's first tctc are resolved once for all. Sets pass from pair to pair,
// so that their pages are not mapped afresh for every pair. When no point of
// the grid has a tctc of its own, a set's tables go back to the spares once
// its pair is prepared, as its parts read only its signals.
struct TableSet {
  std::unique_ptr<ContextTables> tables;
  std::unique_ptr<SignalTable> signals;
};

// A pair in the window: its preparation and its parts. The entry is taken
// again by the pair window_pairs later once this pair has been handed on.
struct WindowEntry {
  uint64_t pair;
  Preparation preparation = Preparation::NOT_STARTED;
  SweepPair result;
  TableSet *set = nullptr;   // from the preparation until the last part is done
  size_t parts_handed_out = 0;
  size_t parts_done = 0;
  PairCut cut;
  std::vector<Part> parts;
  // Set when the preparation is handed out: the tables it copies (those of
  // the first pair with the same tables), or whether it keeps a copy of its
  // own for the pairs with the same tables after it.
  const ContextTables *same_tables = nullptr;
  bool shares_tables = false;
};

// The tables of a pair that later pairs of the sweep have too
// (same_classes_pairs), kept from its preparation until the last of those is
// prepared. Those pairs' preparations wait until the first pair's tables are
// kept, or known not to be.
enum class Sharing { PENDING, KEPT, NONE };

struct SharedTables {
  Sharing state = Sharing::PENDING;
  uint64_t unprepared = 0;   // pairs after it with the same tables, not yet prepared
  std::unique_ptr<ContextTables> tables;
};

// The results of a pair that later pairs hand on as theirs (results_of),
// kept by the calling thread from its handing until the last of those.
struct KeptResults {
  uint64_t pairs_left = 0;
  std::vector<NotableContext> notable;
  std::string notable_text;
  std::vector<Account> accounts;   // by the pair's j-th point
  std::vector<RunPath> paths;      // when the sweep records them
};

// What the kept copies may hold at once; beyond it, pairs build their own.
constexpr size_t MAX_SHARED_TABLES_BYTES = size_t{64} << 20;

// A unit of work: a pair's preparation, or one of its parts.
struct Unit {
  uint64_t pair;
  bool prepares;
  int64_t part;        // -1 for a preparation
};

struct Sweep {
  const TradingSeries *learning;
  const SeriesMoves *learning_moves;
  const TradingSeries *series;
  bool record_paths;
  const AccountConstants *constants;
  GridValues values;            // of the pairs swept, in sweep order
  // Each swept pair's index in the grid and its points (all of them, or a
  // shard's).
  std::vector<uint64_t> grid_pair;
  std::vector<ShardPoints> points;
  unsigned threads;
  uint64_t window_pairs;
  uint64_t window_parts;
  std::vector<uint64_t> first_part;  // of each pair among all parts of the sweep, and the total
  // The steady-clock nanoseconds that the last part done of each index
  // within its pair took, 0 before any: what the sweep's last parts are
  // handed out by.
  std::vector<int64_t> part_cost;

  std::mutex mutex;
  std::condition_variable units_changed;     // for workers: units may have become available
  std::condition_variable results_changed;   // for the writer: a unit finished
  uint64_t pairs_written = 0;
  bool stopping = false;        // the sweep was stopped: no further unit
  uint64_t parts_written = 0;
  std::vector<WindowEntry> window;   // window_pairs entries, by pair % window_pairs
  std::vector<TableSet> sets;
  std::vector<TableSet *> free_sets;
  bool parts_read_tables;   // a point of the grid has a tctc other than the first
  KeptTables *kept;         // SweepSetup::kept_tables
  std::vector<uint64_t> same_tables_as;   // by pair: the first with the same tables
  // By pair: the earlier pair whose results it hands on as its own
  // (pairs_sharing_results), or itself; such a pair has neither
  // preparation nor parts.
  std::vector<uint64_t> results_of;
  std::vector<SharedTables> shared;       // by pair, for the first of such pairs
  size_t shared_bytes = 0;                // of the kept copies
  std::vector<std::unique_ptr<ContextTables>> spare_tables;
  // The result lists of parts already handed on, for parts to come: a part
  // takes them rather than allocating lists of its own.
  std::vector<std::vector<Account>> spare_accounts;
  std::vector<std::vector<RunPath>> spare_paths;
  Timeline timeline;
};

uint64_t pair_count(const Sweep &sweep) { return sweep.grid_pair.size(); }

// A pair's parts, of at most MAX_PART_POINTS backtests each. Every part
// walks all the bars and resolves their signals again, which on real files
// costs most of what a pair's whole walk does: a grid with fewer pairs than
// workers is split only as far as it takes to give each worker a part (at
// most 4 a pair); a larger grid keeps its workers busy with whole pairs. A
// pair cut by classes is handed on only once all its parts are done (their
// first blocks come first), so it is cut so only into no more parts than
// the window of parts holds: the pair being handed on then has all its
// parts within the window.
PairCut cut_of_pair(const Sweep &sweep, uint64_t pair) {
  const ShardPoints &own = sweep.points[pair];
  const uint64_t points = own.count;
  if (points == 0 || sweep.results_of[pair] != pair) return {CutKind::RUNS, 0, 0, 0, 0};
  uint64_t pairs = pair_count(sweep);
  uint64_t split =
      pairs < sweep.threads ? std::min<uint64_t>(4, (sweep.threads + pairs - 1) / pairs) : 1;
  uint64_t parts =
      std::min(points, std::max(split, (points + MAX_PART_POINTS - 1) / MAX_PART_POINTS));
  if (points <= MAX_PART_POINTS) return {CutKind::INTERLEAVED, parts, 0, 0, 0};
  const GridValues &v = sweep.values;
  const uint64_t outer = v.sl.size() * v.tp.size();
  const uint64_t classes = v.tcto.size() * v.tmeo.size();
  const uint64_t inner = v.tctc.size() * v.tmec.size();
  const bool whole = own.first == 0 && own.stride == 1 && points == v.points_per_pair;
  if (whole && outer > 1 && outer * inner <= MAX_PART_POINTS) {
    const uint64_t per_part = std::min(classes, MAX_PART_POINTS / (outer * inner));
    const uint64_t class_parts = (classes + per_part - 1) / per_part;
    if (class_parts <= sweep.window_parts) {
      return {CutKind::CLASSES, class_parts, per_part, inner, classes};
    }
  }
  return {CutKind::RUNS, parts, 0, 0, 0};
}

uint64_t parts_of_pair(const Sweep &sweep, uint64_t pair) {
  return cut_of_pair(sweep, pair).parts;
}

WindowEntry &entry_of(Sweep *sweep, uint64_t pair) {
  return sweep->window[pair % sweep->window_pairs];
}

// Under the lock: the pair's window entry, set up when the pair first comes
// into the window (the pair before it in the entry has been handed on by then).
WindowEntry &open_entry(Sweep *sweep, uint64_t pair) {
  WindowEntry &entry = entry_of(sweep, pair);
  if (entry.pair == pair) return entry;
  entry = WindowEntry();
  entry.pair = pair;
  entry.result = {sweep->grid_pair[pair], sweep->values.t_small[pair],
                  sweep->values.t_large[pair], {}, {}};
  // The parts cut the pair's j-th points, point = first + j * stride.
  const ShardPoints &own = sweep->points[pair];
  entry.cut = cut_of_pair(*sweep, pair);
  if (sweep->results_of[pair] != pair) entry.preparation = Preparation::DONE;
  const PairCut &cut = entry.cut;
  uint64_t parts = cut.parts;
  uint64_t points = own.count;
  for (uint64_t part = 0; part < parts; ++part) {
    if (cut.kind == CutKind::INTERLEAVED) {
      uint64_t count = (points - part + parts - 1) / parts;
      entry.parts.push_back({own.first + part * own.stride, count, parts * own.stride, count, 0,
                             part, {}, {}});
      continue;
    }
    if (cut.kind == CutKind::CLASSES) {
      uint64_t first_class = part * cut.classes_per_part;
      uint64_t classes = std::min(cut.classes_per_part, cut.classes - first_class);
      uint64_t block = classes * cut.class_points;
      uint64_t blocks = points / (cut.classes * cut.class_points);
      entry.parts.push_back({first_class * cut.class_points, blocks * block, 1, block,
                             cut.classes * cut.class_points, first_class * cut.class_points,
                             {}, {}});
      continue;
    }
    uint64_t first = points * part / parts;
    uint64_t last = points * (part + 1) / parts;
    entry.parts.push_back({own.first + first * own.stride, last - first, own.stride,
                           last - first, 0, first, {}, {}});
  }
  return entry;
}

// The part of the entry's pair that holds its j-th point; `previous` holds
// the one before it.
size_t part_holding(const WindowEntry &entry, uint64_t j, size_t previous) {
  const PairCut &cut = entry.cut;
  if (cut.kind == CutKind::INTERLEAVED) return j % entry.parts.size();
  if (cut.kind == CutKind::CLASSES) {
    return j / cut.class_points % cut.classes / cut.classes_per_part;
  }
  const Part &part = entry.parts[previous];
  return j < part.first_index + part.point_count ? previous : previous + 1;
}

enum class Pick { UNIT, WAIT, DONE };

bool part_fits(const Sweep &sweep, uint64_t pair, size_t part) {
  return sweep.first_part[pair] + part < sweep.parts_written + sweep.window_parts;
}

void hand_out(WindowEntry *entry, size_t part, Unit *unit) {
  entry->parts[part].handed_out = true;
  entry->parts_handed_out += 1;
  *unit = {entry->pair, false, static_cast<int64_t>(part)};
}

// Under the lock: a part of a prepared pair in the window not handed out
// yet, marked as handed out. Until the sweep's last parts, the first part of
// the earliest such pair, which the writer needs soonest. Once every part
// left lies within the windows, none holds back the writer's window, and
// the one whose index took longest in the pairs before goes first: a part's
// index picks the same stretch of its pair's grid order in every pair, and
// so much the same cost, and the sweep should not end on a long part begun
// last.
bool pick_part(Sweep *sweep, uint64_t end, Unit *unit) {
  bool last_parts = end == pair_count(*sweep) &&
                    sweep->first_part.back() <= sweep->parts_written + sweep->window_parts;
  WindowEntry *longest = nullptr;
  size_t longest_part = 0;
  for (uint64_t pair = sweep->pairs_written; pair < end; ++pair) {
    WindowEntry &entry = open_entry(sweep, pair);
    if (entry.preparation != Preparation::DONE || entry.parts_handed_out == entry.parts.size()) {
      continue;
    }
    if (!last_parts) {
      // Parts are handed out in order until then.
      if (!part_fits(*sweep, pair, entry.parts_handed_out)) return false;
      hand_out(&entry, entry.parts_handed_out, unit);
      return true;
    }
    for (size_t part = 0; part < entry.parts.size(); ++part) {
      if (entry.parts[part].handed_out) continue;
      if (longest == nullptr || sweep->part_cost[part] > sweep->part_cost[longest_part]) {
        longest = &entry;
        longest_part = part;
      }
    }
  }
  if (longest == nullptr) return false;
  hand_out(longest, longest_part, unit);
  return true;
}

// Under the lock: the preparation of the first pair in the window that has
// none, marked as running, with a set of tables taken for it. A preparation
// is a unit of its own even for a pair of one part: a preparation and its
// part together would be the sweep's largest unit, and the last of them
// would leave most workers idle at the sweep's end. A pair whose parts lie
// beyond the window of parts is not prepared yet: its set would wait idle.
bool pick_preparation(Sweep *sweep, uint64_t end, Unit *unit) {
  if (sweep->free_sets.empty()) return false;
  for (uint64_t pair = sweep->pairs_written; pair < end; ++pair) {
    WindowEntry &entry = open_entry(sweep, pair);
    if (entry.preparation != Preparation::NOT_STARTED) continue;
    if (!entry.parts.empty() && !part_fits(*sweep, pair, 0)) return false;
    // The first pair with the same tables comes before, and has been
    // handed out: its tables are kept, or will be, or will not be.
    const uint64_t first = sweep->same_tables_as[pair];
    SharedTables &shared = sweep->shared[first];
    if (first != pair && shared.state == Sharing::PENDING) continue;
    if (first != pair && shared.state == Sharing::KEPT) entry.same_tables = shared.tables.get();
    if (first == pair && shared.unprepared > 0) {
      entry.shares_tables = sweep->shared_bytes + sizeof(ContextTables) <= MAX_SHARED_TABLES_BYTES;
      if (entry.shares_tables) {
        sweep->shared_bytes += sizeof(ContextTables);
      } else {
        shared.state = Sharing::NONE;
      }
    }
    entry.preparation = Preparation::RUNNING;
    entry.set = sweep->free_sets.back();
    sweep->free_sets.pop_back();
    if (entry.set->tables == nullptr && !sweep->spare_tables.empty()) {
      entry.set->tables = std::move(sweep->spare_tables.back());
      sweep->spare_tables.pop_back();
    }
    *unit = {pair, true, -1};
    return true;
  }
  return false;
}

// Under the lock: a unit that can run now, marked as handed out; WAIT when
// units remain but none can run yet. Parts of prepared pairs go first, but
// while fewer of them wait than there are workers a preparation goes ahead,
// so that workers do not run short of parts.
Pick pick_unit(Sweep *sweep, Unit *unit) {
  if (sweep->stopping) return Pick::DONE;
  uint64_t pairs = pair_count(*sweep);
  uint64_t end = std::min(pairs, sweep->pairs_written + sweep->window_pairs);
  bool left = end < pairs;
  uint64_t ready = 0;
  for (uint64_t pair = sweep->pairs_written; pair < end; ++pair) {
    WindowEntry &entry = open_entry(sweep, pair);
    uint64_t unhanded = entry.parts.size() - entry.parts_handed_out;
    left = left || entry.preparation == Preparation::NOT_STARTED || unhanded > 0;
    if (entry.preparation == Preparation::DONE) ready += unhanded;
  }
  bool picked = ready < sweep->threads
                    ? pick_preparation(sweep, end, unit) || pick_part(sweep, end, unit)
                    : pick_part(sweep, end, unit) || pick_preparation(sweep, end, unit);
  if (picked) return Pick::UNIT;
  return left ? Pick::WAIT : Pick::DONE;
}

void prepare_pair(Sweep *sweep, WindowEntry *entry, TableBuildTotals *totals,
                  NotableTextCache *notable_cache) {
  const GridValues &values = sweep->values;
  // The build and the signal table's fill write every cell and signal.
  TableSet *set = entry->set;
  if (set->tables == nullptr) set->tables = std::make_unique_for_overwrite<ContextTables>();
  take_pair_tables(sweep->kept, sweep->grid_pair[entry->pair], *sweep->learning,
                   *sweep->learning_moves, entry->result.t_small, entry->result.t_large,
                   entry->same_tables, set->tables.get(), totals);
  entry->result.notable = notable_contexts(*set->tables, *sweep->constants);
  append_notable_text(&entry->result.notable_text, entry->result.notable, notable_cache);
  if (values.points_per_pair == 0) return;
  if (set->signals == nullptr) set->signals = std::make_unique_for_overwrite<SignalTable>();
  build_signal_table(*set->tables, values.tctc.front(), set->signals.get());
}

// What a worker's parts allocate, kept from part to part.
struct PartScratch {
  std::vector<StrategyParams> points;
  std::vector<uint64_t> order;
  std::unique_ptr<SignalTable> own_signals;
  std::vector<LaneParams> lanes;
  std::vector<Account> accounts;
  std::vector<RunPath> paths;
  std::unique_ptr<LaneScratch, void (*)(LaneScratch *)> lane{new_lane_scratch(),
                                                             free_lane_scratch};
  TableBuildTotals table_totals;   // for the pairs the worker prepares
  NotableTextCache notable_cache;  // their notable texts' last lines
};

// Under the lock: the part takes spare result lists, when there are.
void take_spare_lists(Sweep *sweep, Part *part) {
  if (!sweep->spare_accounts.empty()) {
    part->accounts = std::move(sweep->spare_accounts.back());
    sweep->spare_accounts.pop_back();
  }
  if (sweep->record_paths && !sweep->spare_paths.empty()) {
    part->paths = std::move(sweep->spare_paths.back());
    sweep->spare_paths.pop_back();
  }
}

// Runs the part's backtests, the lanes grouped by the tctc whose signals
// they share.
void run_part(Sweep *sweep, WindowEntry *entry, Part *part, PartScratch *scratch) {
  std::vector<StrategyParams> &points = scratch->points;
  points.clear();
  for (uint64_t i = 0; i < part->point_count; ++i) {
    points.push_back(grid_point(sweep->values, entry->pair, part_point(*part, i)));
  }
  part->accounts.resize(part->point_count);
  if (sweep->record_paths) part->paths.resize(part->point_count);
  std::vector<uint64_t> &order = scratch->order;
  order.resize(points.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return points[a].tctc < points[b].tctc; });
  std::unique_ptr<SignalTable> &own_signals = scratch->own_signals;
  std::vector<LaneParams> &lanes = scratch->lanes;
  std::vector<Account> &accounts = scratch->accounts;
  std::vector<RunPath> &paths = scratch->paths;
  for (size_t group = 0; group < order.size();) {
    uint32_t tctc = points[order[group]].tctc;
    size_t end = group;
    lanes.clear();
    while (end < order.size() && points[order[end]].tctc == tctc) {
      const StrategyParams &p = points[order[end++]];
      lanes.push_back({p.sl, p.tp, p.tmeo, p.tmec, p.tcto});
    }
    const SignalTable *signals = entry->set->signals.get();
    if (tctc != sweep->values.tctc.front()) {
      if (own_signals == nullptr) own_signals = std::make_unique_for_overwrite<SignalTable>();
      build_signal_table(*entry->set->tables, tctc, own_signals.get());
      signals = own_signals.get();
    }
    accounts.resize(lanes.size());
    paths.resize(sweep->record_paths ? lanes.size() : 0);
    run_lane_backtests(*sweep->series, *signals, entry->result.t_small, entry->result.t_large,
                       lanes.data(), lanes.size(), *sweep->constants, accounts.data(),
                       sweep->record_paths ? paths.data() : nullptr, scratch->lane.get());
    for (size_t i = group; i < end; ++i) {
      part->accounts[order[i]] = accounts[i - group];
      if (sweep->record_paths) part->paths[order[i]] = paths[i - group];
    }
    group = end;
  }
}

// Under the lock: the pair's tables go back for another preparation, which
// may run now.
void release_set(Sweep *sweep, WindowEntry *entry) {
  sweep->free_sets.push_back(entry->set);
  entry->set = nullptr;
  sweep->units_changed.notify_one();
}

// Under the lock, once a pair is prepared: the first of pairs with the same
// tables keeps its copy for them (or, without one, lets them build their
// own), and the last of those lets the copy go.
void share_tables(Sweep *sweep, WindowEntry *entry, std::unique_ptr<ContextTables> copy) {
  const uint64_t first = sweep->same_tables_as[entry->pair];
  SharedTables &shared = sweep->shared[first];
  if (first == entry->pair) {
    if (!entry->shares_tables) return;
    if (copy == nullptr) {
      shared.state = Sharing::NONE;
      sweep->shared_bytes -= sizeof(ContextTables);
    } else {
      shared.tables = std::move(copy);
      shared.state = Sharing::KEPT;
    }
    sweep->units_changed.notify_all();   // the pairs that waited for it
    return;
  }
  if (--shared.unprepared == 0 && shared.state == Sharing::KEPT) {
    shared.tables.reset();
    sweep->shared_bytes -= sizeof(ContextTables);
  }
}

void work(Sweep *sweep, uint32_t thread) {
  Timeline *timeline = &sweep->timeline;
  PartScratch scratch;
  std::unique_lock<std::mutex> lock(sweep->mutex);
  for (;;) {
    Unit unit = {0, false, -1};
    Pick pick;
    int64_t waited = timeline_now(*timeline);
    sweep->units_changed.wait(lock,
                              [&] { return (pick = pick_unit(sweep, &unit)) != Pick::WAIT; });
    record_event(timeline, thread, 'W', unit.pair, unit.part, waited);
    if (pick == Pick::DONE) {
      sweep->units_changed.notify_all();   // the other waiting workers are done too
      return;
    }
    WindowEntry &entry = entry_of(sweep, unit.pair);
    if (unit.prepares) {
      lock.unlock();
      int64_t started = timeline_now(*timeline);
      prepare_pair(sweep, &entry, &scratch.table_totals, &scratch.notable_cache);
      // A copy for the pairs with the same tables; without one, they build
      // their own.
      std::unique_ptr<ContextTables> shared_copy;
      if (entry.shares_tables) {
        shared_copy.reset(new (std::nothrow) ContextTables);
        if (shared_copy != nullptr) {
          memcpy(shared_copy.get(), entry.set->tables.get(), sizeof(ContextTables));
        }
      }
      record_event(timeline, thread, 'P', unit.pair, -1, started);
      lock.lock();
      share_tables(sweep, &entry, std::move(shared_copy));
      entry.preparation = Preparation::DONE;
      if (!entry.parts.empty() && !sweep->parts_read_tables) {
        sweep->spare_tables.push_back(std::move(entry.set->tables));
      }
      if (entry.parts.empty()) release_set(sweep, &entry);
      sweep->results_changed.notify_one();
      // The pair's parts, if any, can run now: a single one wakes a single
      // worker, as waking them all would make them contend for the lock.
      if (entry.parts.size() > 1) {
        sweep->units_changed.notify_all();
      } else if (entry.parts.size() == 1) {
        sweep->units_changed.notify_one();
      }
      continue;
    }
    Part &part = entry.parts[static_cast<size_t>(unit.part)];
    take_spare_lists(sweep, &part);
    lock.unlock();
    int64_t started = timeline_now(*timeline);
    auto began = std::chrono::steady_clock::now();
    run_part(sweep, &entry, &part, &scratch);
    int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - began)
                       .count();
    record_event(timeline, thread, 'R', unit.pair, unit.part, started);
    lock.lock();
    sweep->part_cost[static_cast<size_t>(unit.part)] = took;
    part.done = true;
    if (++entry.parts_done == entry.parts.size()) release_set(sweep, &entry);
    sweep->results_changed.notify_one();
  }
}

// The pairs the sweep runs, of the grid's: those of the setup's shard that
// are not done already, each with its points in the shard.
void select_pairs(const GridValues &grid, const SweepSetup &setup, Sweep *sweep) {
  uint64_t pairs = grid.t_small.size();
  std::vector<bool> done(pairs, false);
  for (uint64_t pair : setup.done_pairs) {
    if (pair < pairs) done[pair] = true;
  }
  sweep->values = grid;
  sweep->values.t_small.clear();
  sweep->values.t_large.clear();
  for (uint64_t pair = 0; pair < pairs; ++pair) {
    if (done[pair] || !shard_sweeps_pair(pair, pairs, grid.points_per_pair, setup.shard)) continue;
    sweep->grid_pair.push_back(pair);
    sweep->points.push_back(shard_points(pair, pairs, grid.points_per_pair, setup.shard));
    sweep->values.t_small.push_back(grid.t_small[pair]);
    sweep->values.t_large.push_back(grid.t_large[pair]);
  }
}

// What the kept results of a pair may hold at once, beyond which the pairs
// that would take them sweep their own.
constexpr size_t MAX_KEPT_RESULTS_BYTES = size_t{64} << 20;

// By pair: the first earlier pair whose results are its own, or itself. Two
// pairs that class every learning bar alike build the same tables, and
// their signals are the same; when they also class every trading bar alike,
// they resolve the same bars from them, and the backtests of the same
// points give the same accounts and paths. The first pair's results are then
// kept for the later ones, as far as MAX_KEPT_RESULTS_BYTES allows while
// they wait.
std::vector<uint64_t> pairs_sharing_results(const Sweep &sweep,
                                            const std::vector<uint64_t> &same_trading) {
  const uint64_t pairs = pair_count(sweep);
  std::vector<uint64_t> results_of(pairs);
  std::map<std::array<uint64_t, 5>, uint64_t> first_of;
  for (uint64_t pair = 0; pair < pairs; ++pair) {
    const ShardPoints &own = sweep.points[pair];
    const std::array<uint64_t, 5> key = {sweep.same_tables_as[pair], same_trading[pair],
                                         own.first, own.stride, own.count};
    results_of[pair] = own.count == 0 ? pair : first_of.emplace(key, pair).first->second;
  }
  std::vector<uint64_t> last_taker(pairs, 0);
  for (uint64_t pair = 0; pair < pairs; ++pair) last_taker[results_of[pair]] = pair;
  const size_t point_bytes = sizeof(Account) + (sweep.record_paths ? sizeof(RunPath) : 0);
  size_t held = 0;
  std::vector<size_t> freed_at(pairs, 0);   // bytes let go once each pair is handed on
  for (uint64_t pair = 0; pair < pairs; ++pair) {
    if (results_of[pair] == pair && last_taker[pair] != pair) {
      const size_t bytes = sweep.points[pair].count * point_bytes;
      if (held + bytes <= MAX_KEPT_RESULTS_BYTES) {
        held += bytes;
        freed_at[last_taker[pair]] += bytes;
      } else {
        last_taker[pair] = pair;   // not kept: the later pairs sweep their own
      }
    }
    held -= freed_at[pair];
  }
  for (uint64_t pair = 0; pair < pairs; ++pair) {
    if (last_taker[results_of[pair]] == results_of[pair]) results_of[pair] = pair;
  }
  return results_of;
}

// Hands on a pair that takes an earlier pair's results (results_of): the
// kept notable text and results with the pair's own index, parameters and
// run numbers. The last pair to take them lets them go.
void hand_kept_results(const Sweep &sweep, uint64_t pair, const SweepPair &entry_result,
                       std::span<const SweepConsumer> consumers, const SweepSetup &setup,
                       KeptResults *kept) {
  SweepPair result = entry_result;
  result.notable = kept->notable;
  result.notable_text = kept->notable_text;
  for (const SweepConsumer &consumer : consumers) consumer.begin_pair(consumer.context, result);
  const ShardPoints &own = sweep.points[pair];
  const uint64_t first_run = sweep.grid_pair[pair] * sweep.values.points_per_pair;
  for (uint64_t j = 0; j < own.count; ++j) {
    uint64_t point = own.first + j * own.stride;
    StrategyParams params = grid_point(sweep.values, pair, point);
    SweepRun run = {first_run + point, &params, &kept->accounts[j],
                    account_reported(kept->accounts[j], setup.constants),
                    setup.record_paths ? &kept->paths[j] : nullptr};
    for (const SweepConsumer &consumer : consumers) consumer.end_run(consumer.context, run);
  }
  if (--kept->pairs_left == 0) *kept = KeptResults();
}

bool stop_asked(const SweepSetup &setup) {
  return setup.stop != nullptr && setup.stop->load(std::memory_order_relaxed);
}

}  // namespace

unsigned available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool run_sweep_parallel(const BarList &learning, const BarList &trading,
                        const SweepSetup &setup, std::span<const SweepConsumer> consumers,
                        unsigned threads, SweepProgressFunction progress,
                        void *progress_context) {
  BarColumns trading_columns = bar_columns_from_list(trading);
  if (&learning == &trading) {
    return run_sweep_parallel(trading_columns, trading_columns, setup, consumers, threads,
                              progress, progress_context);
  }
  return run_sweep_parallel(bar_columns_from_list(learning), trading_columns, setup, consumers,
                            threads, progress, progress_context);
}

bool run_sweep_parallel(const BarColumns &learning, const BarColumns &trading,
                        const SweepSetup &setup, std::span<const SweepConsumer> consumers,
                        unsigned threads, SweepProgressFunction progress,
                        void *progress_context) {
  if (threads == 0) threads = 1;
  Sweep sweep;
  sweep.constants = &setup.constants;
  sweep.record_paths = setup.record_paths;
  GridValues grid = grid_values(setup.grid);
  select_pairs(grid, setup, &sweep);
  sweep.kept = setup.kept_tables;
  if (sweep.kept != nullptr) size_kept_tables(sweep.kept, grid.t_small.size());
  sweep.threads = threads;
  sweep.window_pairs = 2 * (threads + 2);
  // A part's cost can change many times over along the grid's order (a low
  // tmeo enters often and holds its positions long), and the pair's parts
  // are cut in that order, so that each part's lanes stay alike, which is
  // what makes them cheap together. The window of parts is therefore much
  // wider than the workers: while the earliest part runs long, the others
  // find enough parts after it to run; the results it holds stay within a
  // few MiB a worker whatever the grid.
  sweep.window_parts = 8 * (threads + 2);
  sweep.window.resize(sweep.window_pairs);
  // A set for every pair of the window: preparations may run well ahead of
  // the parts, so that the sweep's last units are parts, which are small,
  // rather than preparations that the parts after them wait for. A set's
  // pages are mapped only when a preparation first takes it.
  sweep.sets.resize(sweep.window_pairs);
  sweep.parts_read_tables =
      std::any_of(sweep.values.tctc.begin(), sweep.values.tctc.end(),
                  [&](uint32_t tctc) { return tctc != sweep.values.tctc.front(); });
  for (TableSet &set : sweep.sets) sweep.free_sets.push_back(&set);
  for (WindowEntry &entry : sweep.window) entry.pair = UINT64_MAX;

  // The series ranks every threshold of the grid, whichever pairs are swept.
  std::vector<double> thresholds = grid.t_small;
  thresholds.insert(thresholds.end(), grid.t_large.begin(), grid.t_large.end());
  // The tables learn from the moves of the learning list's bars.
  bool one_list = &learning == &trading;
  SeriesMoves learning_moves;
  TradingSeries series =
      make_trading_series(trading, thresholds, threads, one_list ? &learning_moves : nullptr);
  TradingSeries learning_series;
  if (!one_list) {
    learning_series = make_trading_series(learning, thresholds, threads, &learning_moves);
  }
  sweep.learning = one_list ? &series : &learning_series;
  sweep.series = &series;
  sweep.learning_moves = &learning_moves;
  sweep.same_tables_as =
      same_classes_pairs(*sweep.learning, sweep.values.t_small, sweep.values.t_large);
  sweep.results_of = pairs_sharing_results(
      sweep, one_list ? sweep.same_tables_as
                      : same_classes_pairs(series, sweep.values.t_small, sweep.values.t_large));
  sweep.shared.resize(pair_count(sweep));
  for (uint64_t pair = 0; pair < pair_count(sweep); ++pair) {
    // Only pairs that are prepared take the tables of another.
    if (sweep.same_tables_as[pair] != pair && sweep.results_of[pair] == pair) {
      sweep.shared[sweep.same_tables_as[pair]].unprepared += 1;
    }
  }
  std::vector<KeptResults> kept_results(pair_count(sweep));
  for (uint64_t pair = 0; pair < pair_count(sweep); ++pair) {
    if (sweep.results_of[pair] != pair) kept_results[sweep.results_of[pair]].pairs_left += 1;
  }
  sweep.first_part.push_back(0);
  uint64_t swept_runs = 0;
  uint64_t most_parts = 0;
  for (uint64_t pair = 0; pair < pair_count(sweep); ++pair) {
    uint64_t parts = parts_of_pair(sweep, pair);
    sweep.first_part.push_back(sweep.first_part.back() + parts);
    most_parts = std::max(most_parts, parts);
    swept_runs += sweep.points[pair].count;
  }
  sweep.part_cost.assign(most_parts, 0);

  start_timeline(&sweep.timeline, threads + 1);   // the workers and the calling thread
  Timeline *timeline = &sweep.timeline;
  // The workers end however the calling thread leaves: when it leaves early
  // (a consumer threw), they are told to take no further unit.
  struct Workers {
    Sweep *sweep;
    std::vector<std::thread> started;
    // Joins the workers. With `stop` they take no further unit first, and
    // those that wait for the window to move are woken to see it.
    void end(bool stop) {
      if (stop) {
        {
          std::lock_guard<std::mutex> lock(sweep->mutex);
          sweep->stopping = true;
        }
        sweep->units_changed.notify_all();
      }
      for (std::thread &worker : started) worker.join();
      started.clear();
    }
    ~Workers() { end(true); }
  } workers{&sweep, {}};
  try {
    for (unsigned i = 0; i < threads; ++i) workers.started.emplace_back(work, &sweep, i);
  } catch (const std::exception &) {
    // Fewer workers sweep more slowly, in the same order; none cannot.
    if (workers.started.empty()) throw;
  }

  uint64_t pairs = pair_count(sweep);
  SweepProgress done = {0, pairs, 0, swept_runs, 0};
  uint64_t runs_handed = 0;
  bool stopped = false;
  for (uint64_t pair = 0; pair < pairs && !stopped; ++pair) {
    WindowEntry &entry = entry_of(&sweep, pair);
    {
      int64_t waited = timeline_now(*timeline);
      std::unique_lock<std::mutex> lock(sweep.mutex);
      // A pair that takes another's results has no unit a worker would
      // open its entry for.
      open_entry(&sweep, pair);
      sweep.results_changed.wait(lock, [&] {
        return entry.pair == pair && entry.preparation == Preparation::DONE;
      });
      record_event(timeline, threads, 'p', pair, -1, waited);
    }
    if (stop_asked(setup)) break;
    const ShardPoints &own = sweep.points[pair];
    uint64_t first_run = sweep.grid_pair[pair] * sweep.values.points_per_pair;
    if (sweep.results_of[pair] != pair) {
      hand_kept_results(sweep, pair, entry.result, consumers, setup,
                        &kept_results[sweep.results_of[pair]]);
      runs_handed += own.count;
      done.backtests_done = runs_handed;
      done.bar_steps_done = runs_handed * series.close.size();
    } else {
      for (const SweepConsumer &consumer : consumers) {
        consumer.begin_pair(consumer.context, entry.result);
      }
      // Results that later pairs take are kept as they are handed on.
      KeptResults *keeping = kept_results[pair].pairs_left > 0 ? &kept_results[pair] : nullptr;
      if (keeping != nullptr) {
        keeping->notable = entry.result.notable;
        keeping->notable_text = entry.result.notable_text;
        keeping->accounts.resize(own.count);
        if (setup.record_paths) keeping->paths.resize(own.count);
      }
      std::vector<NotableContext>().swap(entry.result.notable);
      std::string().swap(entry.result.notable_text);
      // The pair's points in order, each from its part; a part goes once its
      // last point has been handed on.
      std::vector<uint64_t> unwritten;
      std::vector<bool> part_done(entry.parts.size(), false);
      std::vector<int64_t> handing(entry.parts.size(), 0);   // when each part's handing began
      for (const Part &part : entry.parts) unwritten.push_back(part.point_count);
      size_t k = 0;
      for (uint64_t j = 0; j < own.count; ++j) {
        uint64_t point = own.first + j * own.stride;
        k = part_holding(entry, j, k);
        const Part *part = &entry.parts[k];
        if (!part_done[k]) {
          int64_t waited = timeline_now(*timeline);
          std::unique_lock<std::mutex> lock(sweep.mutex);
          sweep.results_changed.wait(lock, [&] { return part->done; });
          part_done[k] = true;
          record_event(timeline, threads, 'w', pair, static_cast<int64_t>(k), waited);
          handing[k] = timeline_now(*timeline);
        }
        // A part's points come in its own order, one after another.
        size_t at = part->point_count - unwritten[k];
        const Account &account = part->accounts[at];
        StrategyParams params = grid_point(sweep.values, pair, point);
        SweepRun run = {first_run + point, &params, &account,
                        account_reported(account, setup.constants),
                        setup.record_paths ? &part->paths[at] : nullptr};
        ++runs_handed;
        if (keeping != nullptr) {
          keeping->accounts[j] = account;
          if (setup.record_paths) keeping->paths[j] = part->paths[at];
        }
        for (const SweepConsumer &consumer : consumers) consumer.end_run(consumer.context, run);
        if (--unwritten[k] != 0) continue;
        record_event(timeline, threads, 'C', pair, static_cast<int64_t>(k), handing[k]);
        {
          std::lock_guard<std::mutex> lock(sweep.mutex);
          sweep.parts_written += 1;
          sweep.spare_accounts.push_back(std::move(entry.parts[k].accounts));
          if (setup.record_paths) sweep.spare_paths.push_back(std::move(entry.parts[k].paths));
        }
        sweep.units_changed.notify_one();   // the window of parts moved by one
        done.backtests_done = runs_handed;
        done.bar_steps_done = runs_handed * series.close.size();
        if (j + 1 == own.count) done.pairs_done += 1;
        if (progress != nullptr) progress(done, progress_context);
        if (stop_asked(setup)) {
          stopped = true;
          break;
        }
      }
    }
    if (stopped) break;
    if (entry.parts.empty()) {
      done.pairs_done += 1;
      if (progress != nullptr) progress(done, progress_context);
    }
    {
      std::lock_guard<std::mutex> lock(sweep.mutex);
      sweep.pairs_written = pair + 1;
    }
    sweep.units_changed.notify_one();   // the window of pairs moved by one
  }
  workers.end(stop_asked(setup));
  write_timeline(sweep.timeline);
  if (stop_asked(setup)) return false;
  for (const SweepConsumer &consumer : consumers) consumer.end_sweep(consumer.context);
  return true;
}
