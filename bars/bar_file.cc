/*
 * Loads a bar file through one template loop that both public loads share, so they differ only in
 * the line parser they pass in. Each line read goes through keep_line into the list, the column
 * blocks or both, as the form asks. Only after the last line are the blocks joined into the
 * caller's columns, and only after a good close is the list handed over. A failure ends the load
 * with a single report.
 */
#include "bars/bar_file.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "bars/fast_line_parser.h"
#include "bars/line_parser.h"
#include "bars/text_reader.h"

namespace {

// Counts lines as read, so a piece of a long line counts too; 150000 lines give two calls, after
// 65536 and 131072.
constexpr uint64_t LINES_PER_PROGRESS_CALL = 1 << 16;

struct FreeDeleter {
  void operator()(void *memory) const { free(memory); }
};

// A size of 0 stands for unknown: fstat failed or the path is no regular file.
uint64_t file_size_of(FILE *file) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<uint64_t>(status.st_size);
}

// The load itself, into *loaded in the given form; parse_line(line, bar) is
// parse_bar_line or a parser that gives the same bars.
template <typename ParseLine>
bool load_bars(const char *path, const LoadHooks &hooks, const KeptYears &years, LoadForm form,
               ParseLine parse_line, LoadedBars *loaded) {
  // Each load owns its reader, so that loads may run on several threads at
  // once; on the heap, since its buffer is 64 KiB.
  std::unique_ptr<TextReader, FreeDeleter> owned_reader(
      static_cast<TextReader *>(calloc(1, sizeof(TextReader))));
  // The reader comes from calloc itself, so the list is the first allocation a counting hook sees.
  if (owned_reader == nullptr) {
    report_out_of_memory(hooks);
    return false;
  }
  TextReader &reader = *owned_reader;
  if (!open_text_reader(&reader, path)) {
    report_failed_call(hooks, "fopen");
    return false;
  }
  BarList *list = nullptr;
  if (form_has_list(form)) {
    list = static_cast<BarList *>(hooks.allocate(1, sizeof(BarList)));
    if (list == nullptr) {
      report_out_of_memory(hooks);
      close_text_reader(&reader);
      return false;
    }
  }
  ColumnBlocks blocks = {};
  blocks.minutes = form == LoadForm::COLUMNS_AND_TIMES;
  KeptBars kept = {list, form_has_columns(form) ? &blocks : nullptr};
  auto release = [&]() {
    if (list != nullptr) free_bar_list(list);
    free_column_blocks(&blocks);
  };

  bool failed = false;
  char line[LINE_BUFFER_SIZE];
  uint64_t file_size = hooks.progress != nullptr ? file_size_of(reader.file) : 0;
  uint64_t lines = 0;
  while (read_text_line(line, sizeof line, &reader) != nullptr) {
    if (hooks.progress != nullptr && ++lines % LINES_PER_PROGRESS_CALL == 0) {
      // ftell returns -1 on failure, which would become a huge unsigned count; it is passed on as
      // 0.
      long offset = ftell(reader.file);
      hooks.progress(offset > 0 ? static_cast<uint64_t>(offset) : 0, file_size);
    }
    LineOutcome outcome = keep_line(line, parse_line, years, hooks.allocate, &kept);
    if (outcome == LineOutcome::OUT_OF_MEMORY) {
      report_out_of_memory(hooks);
      failed = true;
      break;
    }
    if (outcome == LineOutcome::UNPARSED) {
      report_parse_failure(hooks, line);
      failed = true;
      break;
    }
  }
  // A null line means either the end of the file or a read error, so the two are told apart here.
  if (!failed && text_reader_error(&reader)) {
    report_failed_call(hooks, "fgets");
    failed = true;
  }
  if (!failed && kept.columns != nullptr && !join_column_blocks(&blocks, &loaded->columns)) {
    report_out_of_memory(hooks);
    failed = true;
  }
  if (failed) {
    release();
    loaded->columns = {};
    close_text_reader(&reader);
    return false;
  }
  if (close_text_reader(&reader) != 0) {
    // Reported before release(), since freeing may change the errno that the report is made from.
    report_failed_call(hooks, "fclose");
    release();
    // The join has already filled these, so they must be emptied to keep nothing.
    loaded->columns = {};
    return false;
  }
  loaded->list = list;
  return true;
}

}  // namespace

BarList *load_bar_file(const char *path, const LoadHooks &hooks, const KeptYears &years) {
  LoadedBars loaded;
  return load_bars(path, hooks, years, LoadForm::LIST, parse_bar_line, &loaded) ? loaded.list
                                                                               : nullptr;
}

bool load_bars_fast(const char *path, LoadForm form, LoadedBars *loaded, const LoadHooks &hooks,
                    const KeptYears &years) {
  // One memo per call, kept from line to line, so loads on several threads share no state.
  HourMemo memo = {};
  return load_bars(
      path, hooks, years, form,
      [&memo](const char *line, Bar *bar) { return parse_bar_line_fast(&memo, line, bar); },
      loaded);
}

BarList *load_bar_file_fast(const char *path, const LoadHooks &hooks, const KeptYears &years) {
  LoadedBars loaded;
  return load_bars_fast(path, LoadForm::LIST, &loaded, hooks, years) ? loaded.list : nullptr;
}
