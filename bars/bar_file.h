// Loading of a bar file into a BarList, or for the fast load also into
// columns (bars/bar_columns.h) in place of the list or beside it.
//
// The file is read in text mode, line by line into a buffer of
// LINE_BUFFER_SIZE characters (a longer line arrives in pieces of at most 79
// characters, each parsed as a line). Every line is parsed into a fresh
// zero-filled Bar; bars outside the kept years (1999-2007 unless the caller
// says otherwise), or not dated Monday to Friday, or with a field out of its
// range, are dropped without a word (bar_in_range). Open, read, close and
// allocation failures are reported (on standard error unless the hooks name
// a stream) in perror form ("fopen", "fgets", "fclose", "calloc"), a line
// that does not parse as "Failed to parse: " followed by the line as read;
// the load then releases
// what it built, closes the file and returns null.
//
// Loads may run on several threads at once, each giving the bars it would
// give alone, as long as the local time zone does not change meanwhile and
// the hooks given may be called from those threads.
//
// The parallel load, which gives the same bars and reports on several
// threads, is bars/parallel_load.h.
#pragma once

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "bars/load_rules.h"
#include "bars/loader_hooks.h"

// Loads the file at path, allocating through hooks.allocate and calling
// hooks.progress as it goes. Returns a new list (possibly empty), or null
// after a failure that has been reported on standard error.
BarList *load_bar_file(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                       const KeptYears &years = BUILTIN_YEARS);

// The same load with the faster line parser: the same bars, the same
// failures and the same reports.
BarList *load_bar_file_fast(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                            const KeptYears &years = BUILTIN_YEARS);

// What a fast load makes of the bars it keeps: the list, the columns
// (bars/bar_columns.h), both, or the columns with each bar's time (for the
// report).
enum class LoadForm { LIST, COLUMNS, LIST_AND_COLUMNS, COLUMNS_AND_TIMES };

inline bool form_has_list(LoadForm form) {
  return form == LoadForm::LIST || form == LoadForm::LIST_AND_COLUMNS;
}
inline bool form_has_columns(LoadForm form) { return form != LoadForm::LIST; }

struct LoadedBars {
  BarList *list = nullptr;   // for a form with a list
  BarColumns columns;        // for a form with columns
};

// The fast load in the given form into *loaded (whose list is null and whose
// columns are empty): the bars load_bar_file_fast gives, the same failures
// and the same reports (a failed allocation of the columns as one of the
// list). The columns alone allocate no bar records. Returns false after a
// reported failure, with nothing kept.
bool load_bars_fast(const char *path, LoadForm form, LoadedBars *loaded,
                    const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                    const KeptYears &years = BUILTIN_YEARS);
