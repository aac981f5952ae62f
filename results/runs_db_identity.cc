// What names a results database's sweep, as its messages show it: the
// differences between two identities, and the texts they are shown in.
#include "results/runs_db.h"
#include "results/runs_db_store.h"

#include <algorithm>
#include <string>
#include <vector>

#include "results/html_text.h"

namespace runs_db_store {

// Text as a message shows it: control characters as '?', cut after 60
// bytes (at a character's start) with "...".
void append_shown(std::string *out, const std::string &text) {
  // The limit counts bytes of the text itself; the "..." comes on top.
  constexpr size_t MOST = 60;
  size_t end = text.size();
  if (end > MOST) {
    // text[end] is the first byte left out. If it continues a UTF-8 character, the cut moves back
    // to that character's start: one filling bytes 59 to 61 is dropped whole and 59 bytes remain.
    end = MOST;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A line break becomes '?' too, which keeps an error on one line. Bytes from 0x80 up pass
    // unchanged, so UTF-8 text stays readable.
    out->push_back(c < 0x20 || c == 0x7F ? '?' : text[i]);
  }
  if (end < text.size()) *out += "...";
}

// Positions count from 0 but are shown from 1: position 2 reads "input file 3".
std::string role_name(size_t position) {
  if (position < 2) return std::string("the ") + ROLES[position] + " file";
  return "input file " + std::to_string(position + 1);
}

// A null file stands for a side whose list is shorter, and is shown as "none".
void append_file(std::string *out, const InputFile *file, size_t sha_digits) {
  if (file == nullptr) {
    *out += "none";
    return;
  }
  append_shown(out, file->name);
  *out += ", ";
  append_count(out, file->size);
  *out += file->size == 1 ? " byte, sha256 " : " bytes, sha256 ";
  *out += file->sha256.substr(0, sha_digits);
  if (sha_digits < file->sha256.size()) *out += "...";
}

void append_grid(std::string *out, uint64_t runs, uint64_t pairs) {
  append_count(out, runs);
  *out += runs == 1 ? " run in " : " runs in ";
  append_count(out, pairs);
  *out += pairs == 1 ? " pair" : " pairs";
}

// A line break at the end adds no empty last line, while empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where two settings texts part: the first line that differs, each side's
// text of it, or "none" past a side's end.
void append_settings_difference(std::string *out, const std::string &expected,
                                const std::string &actual) {
  std::vector<std::string> a = lines_of(expected), b = lines_of(actual);
  size_t line = 0;
  while (line < a.size() && line < b.size() && a[line] == b[line]) ++line;
  // The texts differ, yet their lines agree, as with "a" against "a\n"; there is no line to quote.
  if (line == a.size() && line == b.size()) {
    *out += "the settings differ (in their line ends)";
    return;
  }
  *out += "the settings differ (line " + std::to_string(line + 1) + ": ";
  // Going over pointers lets the loop tell the first side, after which " against " belongs.
  for (const std::vector<std::string> *side : {&a, &b}) {
    if (line < side->size()) {
      *out += '"';
      append_shown(out, (*side)[line]);
      *out += '"';
    } else {
      *out += "none";
    }
    if (side == &a) *out += " against ";
  }
  *out += ")";
}

// The hex digits two digests are shown with: 12, or enough to tell them apart.
size_t sha_digits(const InputFile *a, const InputFile *b) {
  // Digests that part at their 15th digit share 14, so 15 are shown; ones that part earlier keep
  // the 12. Equal digests, as when only the names differ, also keep 12.
  size_t digits = 12;
  if (a != nullptr && b != nullptr) {
    size_t common = 0;
    while (common < a->sha256.size() && common < b->sha256.size() &&
           a->sha256[common] == b->sha256[common]) {
      ++common;
    }
    if (a->sha256 != b->sha256) digits = std::max(digits, common + 1);
  }
  return digits;
}

std::string shard_text(uint32_t shard, uint32_t count) {
  return std::to_string(shard) + " of " + std::to_string(count);
}

}  // namespace runs_db_store

using namespace runs_db_store;

// Collects one part for each field that differs, with the expected value first, and joins them at
// the end. No parts give the empty string, which open_runs_db takes as the same sweep, so a field
// added to the identity needs a comparison here.
std::string identity_difference(const SweepIdentity &expected, const SweepIdentity &actual) {
  std::vector<std::string> parts;
  // "the NAME differs (EXPECTED against ACTUAL)" for a text field.
  auto compare_text = [&](const char *name, const std::string &a, const std::string &b) {
    if (a == b) return;
    std::string part = std::string("the ") + name + " differs (";
    append_shown(&part, a);
    part += " against ";
    append_shown(&part, b);
    parts.push_back(part + ")");
  };
  compare_text("version", expected.version, actual.version);
  // Runs to the longer list's end, so a file that one side lacks is reported too.
  size_t files = std::max(expected.files.size(), actual.files.size());
  for (size_t i = 0; i < files; ++i) {
    const InputFile *a = i < expected.files.size() ? &expected.files[i] : nullptr;
    const InputFile *b = i < actual.files.size() ? &actual.files[i] : nullptr;
    // The name counts as well: the same contents under another name are a difference.
    if (a != nullptr && b != nullptr && a->name == b->name && a->size == b->size &&
        a->sha256 == b->sha256) {
      continue;
    }
    std::string part = role_name(i) + " differs (";
    size_t digits = sha_digits(a, b);
    append_file(&part, a, digits);
    part += " against ";
    append_file(&part, b, digits);
    parts.push_back(part + ")");
  }
  compare_text("time zone", expected.time_zone, actual.time_zone);
  // Settings may run over many lines, so the first differing line is shown instead of both texts.
  if (expected.settings != actual.settings) {
    std::string part;
    append_settings_difference(&part, expected.settings, actual.settings);
    parts.push_back(part);
  }
  if (expected.runs != actual.runs || expected.pairs != actual.pairs) {
    std::string part = "the grid's size differs (";
    append_grid(&part, expected.runs, expected.pairs);
    part += " against ";
    append_grid(&part, actual.runs, actual.pairs);
    parts.push_back(part + ")");
  }
  if (expected.walk_forward != actual.walk_forward) {
    // An empty value means a database without windows; "6:1" is shown as "windows of 6:1 months".
    auto shown = [](const std::string &months) {
      return months.empty() ? std::string("one sweep") : "windows of " + months + " months";
    };
    parts.push_back("the walk-forward differs (" + shown(expected.walk_forward) + " against " +
                    shown(actual.walk_forward) + ")");
  }
  if (expected.shard_count != actual.shard_count) {
    parts.push_back("the shard count differs (" + std::to_string(expected.shard_count) +
                    " against " + std::to_string(actual.shard_count) + ")");
  }
  std::string line;
  for (const std::string &part : parts) line += (line.empty() ? "" : "; ") + part;
  return line;
}

