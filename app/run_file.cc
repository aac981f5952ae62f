/*
 * Turns TOML text into a RunSettings and a RunSettings back into TOML text. Both directions share
 * the table built by keys_of, which ties a section and key name to a kind and to a pointer into
 * the settings at hand. Reading goes from bytes to a parsed document, then key by key into the
 * settings, then through the checks that need several values at once; the first refusal ends it
 * and becomes the one-line error. Values are stored as they are met, so after a refusal the
 * settings may already hold part of the file. Writing walks the same table in its order.
 */
#include "app/run_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/text_format.h"

namespace {

constexpr int EARLIEST_YEAR = 1970;   // the range the time conversion holds
constexpr int LATEST_YEAR = 2037;

// A refusal: the message and, where the file has one, its line.
struct Refusal {
  uint32_t line;   // 0: no line
  std::string message;
};

// What a key holds: where the value goes.
enum class KeyKind { REAL, COUNT, YEAR, REAL_LOOP, COUNT_LOOP };

// The target carries no type, so kind alone decides the cast: REAL is a double, COUNT a uint32_t,
// YEAR an int, REAL_LOOP a RealLoop and COUNT_LOOP a CountLoop. A kind that does not fit its field
// still compiles and would write through the wrong type.
struct Key {
  const char *section;
  const char *name;
  KeyKind kind;
  void *target;
};

// The pointers lead into *settings, so the table may be used only while that object lives. The
// order is also the order of the written file: the keys of a section must stay together, or
// run_file_text would write its header twice, which TOML refuses.
std::vector<Key> keys_of(RunSettings *settings) {
  AccountConstants &c = settings->sweep.constants;
  SweepGrid &g = settings->sweep.grid;
  return {
      {"account", "start_balance", KeyKind::REAL, &c.start_balance},
      {"account", "position_size", KeyKind::REAL, &c.position_size},
      {"account", "spread", KeyKind::REAL, &c.spread},
      {"account", "margin_divisor", KeyKind::REAL, &c.margin_divisor},
      {"account", "stop_out_level", KeyKind::REAL, &c.stop_out_level},
      {"report", "min_net_profit", KeyKind::REAL, &c.min_net_profit},
      {"report", "min_trades", KeyKind::COUNT, &c.min_trades},
      {"report", "min_cell_count", KeyKind::COUNT, &c.min_cell_count},
      {"report", "min_cell_mean", KeyKind::REAL, &c.min_cell_mean},
      {"data", "first_year", KeyKind::YEAR, &settings->first_year},
      {"data", "last_year", KeyKind::YEAR, &settings->last_year},
      {"grid", "t_small", KeyKind::REAL_LOOP, &g.t_small},
      {"grid", "t_large", KeyKind::REAL_LOOP, &g.t_large},
      {"grid", "sl", KeyKind::REAL_LOOP, &g.sl},
      {"grid", "tp", KeyKind::REAL_LOOP, &g.tp},
      {"grid", "tcto", KeyKind::COUNT_LOOP, &g.tcto},
      {"grid", "tmeo", KeyKind::REAL_LOOP, &g.tmeo},
      {"grid", "tctc", KeyKind::COUNT_LOOP, &g.tctc},
      {"grid", "tmec", KeyKind::REAL_LOOP, &g.tmec},
  };
}

// The line is the one recorded by the parser, counted from 1.
uint32_t line_of(const toml::node &node) { return node.source().begin.line; }

// Edits (insertions, deletions, substitutions) between two names.
size_t edit_distance(const std::string &a, const std::string &b) {
  // One row of the distance table is enough: when round i begins, row[j] is the distance from the
  // first i - 1 letters of a to the first j of b. It starts as 0, 1, 2 and so on, the insertions
  // that make b out of nothing. 'sprad' against 'spread' ends at 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, which row no longer has once the inner loop has
    // passed it; the substitution needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean NAME?)" for the nearest of the names, when it is near.
std::string near_miss(const std::string &given, const std::vector<std::string> &names) {
  const std::string *best = nullptr;
  size_t best_distance = 0;
  for (const std::string &name : names) {
    size_t distance = edit_distance(given, name);
    // The strict comparison keeps the earlier name when two are equally near.
    if (best == nullptr || distance < best_distance) {
      best = &name;
      best_distance = distance;
    }
  }
  // At most one edit for every three letters given: 'sprad' has 5 letters and distance 1, and 3 <=
  // 5 gives a hint, while 'by' against 'to' has distance 2, and 6 > 2 gives none. An empty list of
  // names gives none either.
  if (best == nullptr || best_distance * 3 > given.size()) return "";
  return " (did you mean '" + *best + "'?)";
}

// An integer is taken where a real is wanted, so 'margin_divisor = 10000' gives 10000.0. On a
// refusal *value is left as it was.
bool read_real(const toml::node &node, const std::string &name, double *value,
               Refusal *refusal) {
  if (auto real = node.as_floating_point()) {
    *value = real->get();
    return true;
  }
  if (auto integer = node.as_integer()) {
    *value = static_cast<double>(integer->get());
    return true;
  }
  *refusal = {line_of(node), name + " must be a number"};
  return false;
}

// Both bounds are inclusive. A value written as a float is refused even when it is whole, since
// 2.0 is no TOML integer.
bool read_integer(const toml::node &node, const std::string &name, int64_t least,
                  int64_t most, int64_t *value, Refusal *refusal) {
  auto integer = node.as_integer();
  if (!integer) {
    *refusal = {line_of(node), name + " must be a whole number"};
    return false;
  }
  if (integer->get() < least || integer->get() > most) {
    std::string range;
    append_format(&range, " must lie in %lld to %lld", static_cast<long long>(least),
                  static_cast<long long>(most));
    *refusal = {line_of(node), name + range};
    return false;
  }
  *value = integer->get();
  return true;
}

// Kept in 64 bits so that the range tests, and the sum of to and step in read_loop, are worked out
// without wrapping: two such values add up to less than 2^33.
constexpr int64_t COUNT_MAX = std::numeric_limits<uint32_t>::max();

// Reads a loop table into a CountLoop when counts is set, else into a RealLoop; the target must be
// of that type. It is written only after all three fields have passed, so a refused loop leaves
// the old one whole. With above set, the first field goes by the name above_t_small but is still
// stored in from.
bool read_loop(const toml::node &node, const std::string &name, bool counts, bool above,
               void *target, Refusal *refusal) {
  const toml::table *table = node.as_table();
  const char *first = above ? "above_t_small" : "from";
  std::string fields = std::string("{ ") + first + ", step, to }";
  if (table == nullptr) {
    *refusal = {line_of(node), name + " must be a table " + fields};
    return false;
  }
  std::vector<std::string> names = {first, "step", "to"};
  // Unknown fields are looked for before missing ones, so 'from' given to t_large is named as the
  // wrong field instead of above_t_small being reported as lacking.
  for (const auto &[key, value] : *table) {
    std::string field(key.str());
    if (field != names[0] && field != names[1] && field != names[2]) {
      *refusal = {line_of(value), name + " has no field '" + field + "'" +
                                      near_miss(field, names) + "; it takes " + fields};
      return false;
    }
  }
  for (const std::string &field : names) {
    if (!table->contains(field)) {
      *refusal = {line_of(node), name + " lacks '" + field + "': a loop takes all of " + fields};
      return false;
    }
  }
  // The check above found all three names, so get cannot return null here.
  const toml::node &from = *table->get(names[0]);
  const toml::node &step = *table->get("step");
  const toml::node &to = *table->get("to");
  if (counts) {
    int64_t values[3];
    if (!read_integer(from, name + "." + names[0], 0, COUNT_MAX, &values[0], refusal) ||
        !read_integer(step, name + ".step", 1, COUNT_MAX, &values[1], refusal) ||
        !read_integer(to, name + ".to", 0, COUNT_MAX, &values[2], refusal)) {
      // Gives a step of 0 the same wording as the real loops have. The match is on the exact text
      // that read_integer builds, so the two must be changed together.
      if (refusal->message == name + ".step must lie in 1 to 4294967295") {
        refusal->message = name + ".step must be positive, or the loop would never end";
      }
      return false;
    }
    // The loop adds the step to an unsigned 32-bit count: it must not pass
    // the largest count, or it would wrap around and never end.
    if (values[2] + values[1] > COUNT_MAX) {
      *refusal = {line_of(to), name + ": to + step must not exceed 4294967295, or the count "
                                      "would wrap around and the loop never end"};
      return false;
    }
    *static_cast<CountLoop *>(target) = {static_cast<uint32_t>(values[0]),
                                         static_cast<uint32_t>(values[1]),
                                         static_cast<uint32_t>(values[2])};
    return true;
  }
  RealLoop loop;
  if (!read_real(from, name + "." + names[0], &loop.from, refusal) ||
      !read_real(step, name + ".step", &loop.step, refusal) ||
      !read_real(to, name + ".to", &loop.to, refusal)) {
    return false;
  }
  // Written as a negated comparison because nan compares false with everything: 'step <= 0.0'
  // would let it through, and a loop that adds nan has no sensible end.
  if (!(loop.step > 0.0)) {
    *refusal = {line_of(step), name + ".step must be positive, or the loop would never end"};
    return false;
  }
  *static_cast<RealLoop *>(target) = loop;
  return true;
}

// Stores one value according to its kind. The settings are needed here just to tell t_large from
// the other loops.
bool apply_key(const Key &key, const toml::node &node, RunSettings *settings,
               Refusal *refusal) {
  std::string name = std::string(key.section) + "." + key.name;
  int64_t integer = 0;
  switch (key.kind) {
    case KeyKind::REAL:
      return read_real(node, name, static_cast<double *>(key.target), refusal);
    case KeyKind::COUNT:
      if (!read_integer(node, name, 0, COUNT_MAX, &integer, refusal)) return false;
      *static_cast<uint32_t *>(key.target) = static_cast<uint32_t>(integer);
      return true;
    case KeyKind::YEAR:
      if (!read_integer(node, name, EARLIEST_YEAR, LATEST_YEAR, &integer, refusal)) return false;
      *static_cast<int *>(key.target) = static_cast<int>(integer);
      return true;
    case KeyKind::REAL_LOOP:
      // t_large is recognised by the address of its field, since its first field is an offset from
      // t_small and not a start.
      return read_loop(node, std::string("grid.") + key.name, false,
                       key.target == &settings->sweep.grid.t_large, key.target, refusal);
    case KeyKind::COUNT_LOOP:
      return read_loop(node, std::string("grid.") + key.name, true, false, key.target, refusal);
  }
  // Each enumerator returns above; this line serves the compiler and a value outside the
  // enumeration.
  return false;
}

// Checks and stores each key by itself, then tests what depends on several keys. toml++ keeps the
// keys of a table sorted, so where a file has several mistakes, the one reported is the first by
// name and not the first by line.
bool apply_document(const toml::table &document, RunSettings *settings, Refusal *refusal) {
  std::vector<Key> keys = keys_of(settings);
  std::vector<std::string> sections = {"account", "report", "data", "grid"};
  for (const auto &[section_key, section_node] : document) {
    std::string section(section_key.str());
    bool known = false;
    for (const std::string &name : sections) known = known || name == section;
    if (!known) {
      *refusal = {line_of(section_node),
                  "unknown section [" + section + "]" + near_miss(section, sections) +
                      "; the sections are [account], [report], [data] and [grid]"};
      return false;
    }
    const toml::table *table = section_node.as_table();
    // Catches a known section name used as a plain key, as in 'account = 3'.
    if (table == nullptr) {
      *refusal = {line_of(section_node), section + " must be a section [" + section + "]"};
      return false;
    }
    // Hints are drawn from the keys of this section alone, so a key is never suggested that would
    // be refused in the same place.
    std::vector<std::string> names;
    for (const Key &key : keys) {
      if (section == key.section) names.push_back(key.name);
    }
    for (const auto &[name_key, value] : *table) {
      std::string name(name_key.str());
      const Key *found = nullptr;
      for (const Key &key : keys) {
        if (section == key.section && name == key.name) found = &key;
      }
      if (found == nullptr) {
        *refusal = {line_of(value),
                    "unknown key '" + name + "' in [" + section + "]" + near_miss(name, names)};
        return false;
      }
      if (!apply_key(*found, value, settings, refusal)) return false;
    }
  }
  // Tested after all keys are in, so the order of the two years in the file does not matter, and a
  // year given alone is compared with the built-in value of the other.
  if (settings->first_year > settings->last_year) {
    *refusal = {0, "data.first_year must not come after data.last_year"};
    // The line is that of first_year; when the file sets just last_year, the message carries no
    // line.
    if (auto node = document.at_path("data.first_year").node()) refusal->line = line_of(*node);
    return false;
  }
  // With a limit given, the size can come back as GRID_SIZE_BEYOND_LIMIT instead of a number, and
  // the message then says 'more than'. Pairs are tested apart from runs, because a t_small loop of
  // endless values must be refused even when t_large gives it no partner.
  GridSize size = sweep_grid_size(settings->sweep.grid, MAX_GRID_RUNS);
  if (size.pairs > MAX_GRID_RUNS || size.runs > MAX_GRID_RUNS) {
    std::string message;
    if (size.pairs == GRID_SIZE_BEYOND_LIMIT) {
      append_format(&message, "the grid would build the tables of more than %llu threshold "
                              "pairs (the t_small or t_large loop takes too many values, or "
                              "its step does not move it)",
                    static_cast<unsigned long long>(MAX_GRID_RUNS));
    } else if (size.runs == GRID_SIZE_BEYOND_LIMIT) {
      append_format(&message, "the grid would run more than %llu backtests (a loop takes too "
                              "many values, or its step does not move it)",
                    static_cast<unsigned long long>(MAX_GRID_RUNS));
    } else {
      append_format(&message, "the grid would run %llu backtests, more than the %llu allowed",
                    static_cast<unsigned long long>(size.runs),
                    static_cast<unsigned long long>(MAX_GRID_RUNS));
    }
    *refusal = {0, message};
    return false;
  }
  return true;
}

bool read_whole_file(const std::string &path, std::string *text, std::string *error) {
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  char block[1 << 16];
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0) text->append(block, got);
  // A short read can mean the end or a failure, and ferror tells them apart. On Linux a folder
  // opens for reading and fails only here.
  bool failed = ferror(file) != 0;
  // Saved before fclose, which may overwrite errno.
  int saved = errno;
  fclose(file);
  if (failed) {
    *error = path + ": " + strerror(saved);
    return false;
  }
  return true;
}

}  // namespace

bool read_run_file(const std::string &path, RunSettings *settings, std::string *error) {
  std::string text;
  if (!read_whole_file(path, &text, error)) return false;
  return read_run_text(text, path, settings, error);
}

bool read_run_text(const std::string &text, const std::string &path, RunSettings *settings,
                   std::string *error) {
  toml::table document;
  try {
    // The path serves as the source name for the parser; the text is what gets parsed, and no file
    // is opened.
    document = toml::parse(text, path);
  } catch (const toml::parse_error &failure) {
    std::string message;
    append_format(&message, "%s:%u: %s", path.c_str(), failure.source().begin.line,
                  std::string(failure.description()).c_str());
    *error = message;
    return false;
  }
  Refusal refusal;
  if (apply_document(document, settings, &refusal)) return true;
  std::string where = path;
  if (refusal.line != 0) append_format(&where, ":%u", refusal.line);
  *error = where + ": " + refusal.message;
  return false;
}

namespace {

// The comments of the built-in run file, by section or key.
const char *run_file_comment(const std::string &name) {
  if (name == "start_balance") return "also the base of the parameter-line rule: result - start_balance > 1.0";
  if (name == "min_net_profit") return "the reporting rule of a run";
  // One comment covers two lines: min_cell_mean is written right after and has none of its own.
  if (name == "min_cell_count") {
    return "the statistics report: least count and least |mean| of a printed cell";
  }
  if (name == "first_year") return "the loader keeps bars of these years (inclusive)";
  if (name == "[grid]") return "each loop: for (v = from; v <= to; v += step), outermost first";
  if (name == "t_large") return "starts at t_small + above_t_small";
  return nullptr;
}

// A real as TOML reads it back bit for bit: in fixed notation with the fewest
// decimals (at least one) that give the same double.
std::string toml_real(double value) {
  // Room for the longest case: a double near 1.8e308 has 309 digits before the point, and a tiny
  // one takes up to 340 after it.
  char text[400];
  for (int decimals = 1;; ++decimals) {
    snprintf(text, sizeof text, "%.*f", decimals, value);
    // 0.02 is tried as '0.0', which reads back as 0, then as '0.02', which matches; 1000 stops at
    // '1000.0'. The bound of 340 lies past the 324 decimals of the smallest double and also ends
    // the loop for nan, which equals nothing.
    if (strtod(text, nullptr) == value || decimals == 340) return text;
  }
}

// A line with its comment, the comments of the sections and scalar keys
// lined up in one column.
void append_commented(std::string *out, const std::string &text, const char *comment,
                      size_t column) {
  out->append(text);
  if (comment != nullptr) {
    // 'start_balance = 1000.0' has 22 characters, so 5 spaces bring it to column 27. A text that
    // reaches the column gets one space, which also keeps the unsigned subtraction from wrapping.
    out->append(text.size() < column ? column - text.size() : 1, ' ');
    out->append("# ").append(comment);
  }
  out->push_back('\n');
}

}  // namespace

std::string builtin_run_file() { return run_file_text(RunSettings()); }

std::string run_file_text(const RunSettings &settings) {
  constexpr size_t COMMENT_COLUMN = 27;   // of the sections' and scalar keys' comments
  constexpr size_t LOOP_NAME_WIDTH = 8;
  // keys_of hands out writable pointers, so it is given a copy, which lives until the text is
  // done.
  RunSettings copy = settings;
  std::string out, section;
  for (const Key &key : keys_of(&copy)) {
    if (key.section != section) {
      if (!section.empty()) out.push_back('\n');
      section = key.section;
      std::string header = "[" + section + "]";
      append_commented(&out, header, run_file_comment(header), COMMENT_COLUMN);
    }
    std::string name = key.name;
    std::string text;
    switch (key.kind) {
      case KeyKind::REAL:
        text = name + " = " + toml_real(*static_cast<const double *>(key.target));
        break;
      case KeyKind::COUNT:
        text = name + " = " + std::to_string(*static_cast<const uint32_t *>(key.target));
        break;
      case KeyKind::YEAR:
        text = name + " = " + std::to_string(*static_cast<const int *>(key.target));
        break;
      case KeyKind::REAL_LOOP: {
        const auto &loop = *static_cast<const RealLoop *>(key.target);
        // Pads the name so that the equals signs line up. resize would also cut a longer name, so
        // a loop's name may have at most 8 letters.
        name.resize(LOOP_NAME_WIDTH, ' ');
        // The field name must be the one read_loop demands for the same key, or the written file
        // would be refused when read.
        text = name + "= { " + (key.name == std::string("t_large") ? "above_t_small" : "from") +
               " = " + toml_real(loop.from) + ", step = " + toml_real(loop.step) +
               ", to = " + toml_real(loop.to) + " }";
        break;
      }
      case KeyKind::COUNT_LOOP: {
        const auto &loop = *static_cast<const CountLoop *>(key.target);
        name.resize(LOOP_NAME_WIDTH, ' ');
        text = name + "= { from = " + std::to_string(loop.from) + ", step = " +
               std::to_string(loop.step) + ", to = " + std::to_string(loop.to) + " }";
        break;
      }
    }
    bool loop = key.kind == KeyKind::REAL_LOOP || key.kind == KeyKind::COUNT_LOOP;
    // Loop lines run past the common column, so their comment follows three spaces after the text.
    append_commented(&out, text, run_file_comment(key.name), loop ? text.size() + 3 : COMMENT_COLUMN);
  }
  return out;
}
