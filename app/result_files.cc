/*
 * Opens the requested result files as a group, commits or discards them, and ends the process when
 * memory runs out. open_result_files sets the want flags that later calls read to know which files
 * to touch. discard_on_allocation_failure then copies the temporary paths into static buffers and
 * installs a terminate handler, so it belongs after the opening. On a failed allocation the
 * handler calls end_after_allocation_failure, which works from those copies alone.
 */
#include "app/result_files.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>

#include "app/output_memory.h"

namespace {

// The temporary files to remove, copied when they are watched: the files
// themselves may be gone by the end (unwound from the thread that failed)
// or in use on another thread.
constexpr size_t WATCHED_FILES = 3;
// Static storage, so that removing the files needs no allocation. An empty string marks a slot
// with nothing to remove.
char watched_paths[WATCHED_FILES][PATH_MAX];
std::terminate_handler previous_terminate = nullptr;
std::atomic_flag ending = ATOMIC_FLAG_INIT;

// Called by std::terminate: on the thread whose exception no one caught,
// with that exception as the current one.
void end_on_terminate() {
  // The pointer is null when std::terminate was called with no exception being handled; the
  // previous handler then takes over directly.
  if (std::exception_ptr failure = std::current_exception(); failure != nullptr) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc &) {
      end_after_allocation_failure();
    } catch (const std::system_error &failure) {
      // A system_error of another kind leaves the try block here and reaches the previous handler
      // below.
      if (is_allocation_failure(failure)) end_after_allocation_failure();
    } catch (...) {
    }
  }
  if (previous_terminate != nullptr) previous_terminate();
  // A terminate handler must not return, so this covers a missing previous handler or one that
  // comes back.
  abort();
}

}  // namespace

bool open_result_files(const std::string &csv_path, const std::string &html_path,
                       const std::string &summary_path, ResultFiles *files) {
  files->want_csv = !csv_path.empty();
  files->want_html = !html_path.empty();
  files->want_summary = !summary_path.empty();
  struct {
    bool wanted;
    const std::string &path;
    AtomicFile *file;
  } all[] = {{files->want_csv, csv_path, &files->csv},
             {files->want_html, html_path, &files->html},
             {files->want_summary, summary_path, &files->summary}};
  for (size_t i = 0; i < 3; ++i) {
    if (!all[i].wanted || open_atomic_file(all[i].file, all[i].path)) continue;
    fprintf(stderr, "%s\n", all[i].file->error.c_str());
    // Undoes only the files before the failing one: if the HTML file fails at i = 1, the CSV file
    // is discarded and the summary was never opened.
    for (size_t j = 0; j < i; ++j) {
      if (all[j].wanted) discard_atomic_file(all[j].file);
    }
    return false;
  }
  return true;
}

void discard_result_files(ResultFiles *files) {
  if (files->want_csv) discard_atomic_file(&files->csv);
  if (files->want_html) discard_atomic_file(&files->html);
  if (files->want_summary) discard_atomic_file(&files->summary);
}

bool is_allocation_failure(const std::system_error &failure) {
  return failure.code() == std::errc::not_enough_memory ||
         failure.code() == std::errc::resource_unavailable_try_again;
}

void discard_on_allocation_failure(ResultFiles *files) {
  const bool wanted[WATCHED_FILES] = {files->want_csv, files->want_html, files->want_summary};
  const AtomicFile *all[WATCHED_FILES] = {&files->csv, &files->html, &files->summary};
  for (size_t i = 0; i < WATCHED_FILES; ++i) {
    const std::string &temp = all[i]->temp_path;
    bool fits = wanted[i] && !temp.empty() && temp.size() < PATH_MAX;
    // The strict size test leaves room for the terminating null. A path that does not fit is
    // dropped rather than cut short, since a truncated path could name another file to unlink.
    memcpy(watched_paths[i], temp.c_str(), fits ? temp.size() + 1 : 1);
    if (!fits) watched_paths[i][0] = '\0';
  }
  static std::once_flag installed;
  // A second installation would save end_on_terminate as its own predecessor, and it would then
  // call itself without end. Later calls therefore only replace the watched paths.
  std::call_once(installed, []() { previous_terminate = std::set_terminate(end_on_terminate); });
}

void end_after_allocation_failure() {
  // The first failing thread ends the process; any other waits for it.
  if (ending.test_and_set()) {
    // pause returns after a handled signal, hence the loop; this function must never return to its
    // caller.
    for (;;) pause();
  }
  // Neither allocates: memory is what ran out.
  char text[200];
  uint64_t usable = usable_memory_bytes();
  int length =
      usable == UINT64_MAX
          ? snprintf(text, sizeof text, "patternsweep: out of memory: an allocation failed\n")
          : snprintf(text, sizeof text,
                     "patternsweep: out of memory: an allocation failed; the process may use "
                     "%llu MB\n",
                     static_cast<unsigned long long>(usable / 1000000));
  if (length > 0) {
    // snprintf returns the length the full text needs, which may exceed the buffer, so the count
    // is capped at what text can hold.
    ssize_t written = write(STDERR_FILENO, text, std::min<size_t>(length, sizeof text - 1));
    (void)written;
  }
  for (const char *path : watched_paths) {
    if (path[0] != '\0') unlink(path);
  }
  // Skips static destructors and exit handlers, which could destroy objects that other threads are
  // still using.
  _exit(1);
}

bool finish_result_file(AtomicFile *file) {
  if (commit_atomic_file(file)) return true;
  fprintf(stderr, "%s\n", file->error.c_str());
  return false;
}

void write_json(AtomicFile *file, const nlohmann::ordered_json &json) {
  write_atomic_file(file, json.dump(2) + "\n");
}
