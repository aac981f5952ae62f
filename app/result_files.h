// The result files a run was asked for (--csv, --html, --summary). They are
// opened before any work, so that a path that cannot be written fails the
// run at once, and each is committed whole or discarded (atomic_file).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <system_error>

#include "results/atomic_file.h"

struct ResultFiles {
  bool want_csv = false, want_html = false, want_summary = false;
  AtomicFile csv, html, summary;
};

// Opens the files whose paths are not empty. After a failure, reported on
// standard error, the files opened already are discarded and false returned.
bool open_result_files(const std::string &csv_path, const std::string &html_path,
                       const std::string &summary_path, ResultFiles *files);

// Discards every file that was opened.
void discard_result_files(ResultFiles *files);

// Commits a file, reporting its failure on standard error; returns whether
// it was written.
bool finish_result_file(AtomicFile *file);

// Whether the error is a failure to allocate memory (a thread that could
// not be started for want of it: EAGAIN, or ENOMEM).
bool is_allocation_failure(const std::system_error &failure);

// From now on an allocation that fails anywhere (std::bad_alloc, or an
// is_allocation_failure error, on any thread and caught nowhere) ends the process as end_after_allocation_failure
// does, with these files' temporary files (as they are now) removed; any
// other exception that
// reaches std::terminate goes on to the handler that was there before.
void discard_on_allocation_failure(ResultFiles *files);

// Ends the process after an allocation failure: a one-line message on
// standard error that says how much memory the process may use, the
// temporary files of the files given to discard_on_allocation_failure
// removed (their targets stay as they were), status 1.
[[noreturn]] void end_after_allocation_failure();

// Writes the JSON as the summary files hold it: two-space indents and a
// final line feed.
void write_json(AtomicFile *file, const nlohmann::ordered_json &json);
