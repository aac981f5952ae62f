// Loading of a bar file into a BarList.
//
// The file is read in text mode, line by line into a buffer of
// LINE_BUFFER_SIZE characters (a longer line arrives in pieces of at most 79
// characters, each parsed as a line). Every line is parsed into a fresh
// zero-filled Bar; bars outside the kept years (1999-2007 unless the caller
// says otherwise), or not dated Monday to Friday, or with a field out of its
// range, are dropped without a word (bar_in_range). Open, read, close and
// allocation failures are reported on standard error in perror form
// ("fopen", "fgets", "fclose", "calloc"), a line that does not parse as
// "Failed to parse: " followed by the line as read; the load then releases
// what it built, closes the file and returns null.
//
// Loads may run on several threads at once, each giving the bars it would
// give alone, as long as the local time zone does not change meanwhile and
// the hooks given may be called from those threads.
//
// The parallel load (bars/parallel_load.h) is declared here too, so that a
// caller reaches every load through this header.
#pragma once

#include "bars/bar_list.h"
#include "bars/load_rules.h"
#include "bars/loader_hooks.h"
#include "bars/parallel_load.h"

// Loads the file at path, allocating through hooks.allocate and calling
// hooks.progress as it goes. Returns a new list (possibly empty), or null
// after a failure that has been reported on standard error.
BarList *load_bar_file(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                       const KeptYears &years = BUILTIN_YEARS);

// The same load with the faster line parser: the same bars, the same
// failures and the same reports.
BarList *load_bar_file_fast(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                            const KeptYears &years = BUILTIN_YEARS);
