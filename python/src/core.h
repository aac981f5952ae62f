// What the core's binding files share: the bars they hand to Python, and
// how a long call runs with the GIL released.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "app/run_file.h"
#include "bars/bar_file.h"
#include "bars/bar_list.h"
#include "results/run_columns.h"
#include "results/sweep_identity.h"

namespace py = pybind11;

// Loaded or built bars, owned: a list (from a frame, or a file loaded for its
// rows), or the columns with their times that a sweep and its files read (a
// file loaded to be swept), which take a third of the list's memory.
struct Bars {
  LoadedBars loaded;   // its list, or its columns with times when the list is null
  explicit Bars(BarList *list) { loaded.list = list; }
  explicit Bars(LoadedBars &&bars) : loaded(std::move(bars)) { bars.list = nullptr; }
  ~Bars() {
    if (loaded.list != nullptr) free_bar_list(loaded.list);
  }
  Bars(const Bars &) = delete;
  Bars &operator=(const Bars &) = delete;
};
using BarsPtr = std::shared_ptr<Bars>;

// A vector's elements as a numpy array that owns them.
template <typename T>
py::array_t<T> to_array(std::vector<T> &&values) {
  auto *owned = new std::vector<T>(std::move(values));
  py::capsule release(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
  return py::array_t<T>({owned->size()}, {sizeof(T)}, owned->data(), release);
}

// The bytes of a Python bytes object, valid while it lives.
inline std::string_view bytes_view(const py::bytes &bytes) {
  char *data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes.ptr(), &data, &size);
  return std::string_view(data, static_cast<size_t>(size));
}

// A FILE that collects what is written to it.
struct MemoryFile {
  char *data = nullptr;
  size_t size = 0;
  FILE *file = open_memstream(&data, &size);
  ~MemoryFile() {
    if (file != nullptr) fclose(file);
    free(data);
  }
  std::string text() {
    fflush(file);
    return std::string(data, size);
  }
};

// Runs work() on a thread of its own with the GIL released; meanwhile the
// calling thread checks for signals (Ctrl-C raises KeyboardInterrupt after
// setting *stop and waiting for work() to end) and calls tick() every tenth
// of a second with the GIL held. An exception of work() is raised here.
void run_released(const std::function<void()> &work, std::atomic<bool> *stop,
                  const std::function<void()> &tick);

// A sweep's runs, column by column, as numpy arrays: copies, or the columns
// themselves moved into the arrays.
py::dict run_columns_dict(const RunColumns &columns);
py::dict run_columns_dict(RunColumns &&columns);

// The inputs as a results database names them: (name, size, sha256) each.
std::vector<InputFile> input_files(const std::vector<py::tuple> &described);

// A run's inputs of these bars: their lists, or their columns when both
// were loaded as columns (a list and columns together raise ValueError).
RunInputs run_inputs_of(const Bars &learning, const Bars &trading,
                        std::vector<std::string> paths, std::vector<InputFile> described);

// The settings of shard `index` of `count`; a ValueError for no such shard.
RunSettings shard_settings(const RunSettings &settings, uint32_t index, uint32_t count);

// Runs work (a shard's sweep, false with *error when it fails) with the GIL
// released, as run_released; a failure is raised as a RuntimeError with its
// message.
void run_shard_released(
    const std::function<bool(const RunHooks &hooks, std::string *error)> &work);

// The shards' results of a sweep on a cluster, put in as their tasks end
// (with the GIL held) and taken by the merge, which waits for each (without
// it). A stream stays held, and its bytes valid, as long as the inbox.
struct StreamInbox {
  explicit StreamInbox(uint32_t count);
  void put(uint32_t shard, py::bytes bytes);
  // No stream comes after this: a merge waiting for one gives up.
  void close();
  bool wait(uint32_t shard, std::string_view *bytes);

  const uint32_t count;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<py::bytes> held;
  std::vector<std::string_view> views;
  std::vector<bool> arrived;
  bool closed = false;
};

// What a sweep found, and what it needs to write its files again.
struct SweepResult {
  BarsPtr learning, trading;
  std::vector<std::string> paths;
  RunSettings settings;
  unsigned threads;
  std::string text;
  RunTables tables;
  std::string summary_json;   // when asked for with the sweep
  std::string verdict_html;   // the report's overfitting verdict, once the statistics are found
  // A sweep merged from its shards' results: what names its inputs, the
  // results (held here, for its files) and whether they hold the runs'
  // paths.
  std::vector<InputFile> described;
  std::shared_ptr<StreamInbox> streams;
  bool stream_paths = false;
};


std::shared_ptr<SweepResult> new_result(BarsPtr learning, BarsPtr trading,
                                        std::vector<std::string> paths,
                                        const RunSettings &settings, unsigned threads);

// Runs the result's sweep (or merges its shards' results) with the tables
// collected, standard output kept and, with_summary, the summary and its
// verdict found; raises RuntimeError when it fails.
std::shared_ptr<SweepResult> collect(std::shared_ptr<SweepResult> result, bool with_summary,
                                     py::object progress);

// The sharded sweeps' functions (shards.cc) and the walk-forward functions
// (walk_forward.cc).
void define_shards(py::module_ &m);
void define_walk_forward(py::module_ &m);
