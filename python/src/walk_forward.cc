// The walk-forward runs of patternsweep._core: in one process, and as the
// shards of a cluster's tasks (their results as bytes) merged on the client.
#include <pybind11/stl.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/result_files.h"
#include "app/run.h"
#include "app/run_file.h"
#include "python/src/core.h"
#include "sweep/parallel_sweep.h"

namespace {

void check_months(int learn_months, int trade_months) {
  if (learn_months <= 0 || trade_months <= 0) {
    throw py::value_error("learn_months and trade_months must be positive whole numbers");
  }
}

// Counts each window's out-of-sample runs as they come: a window's sweep
// ends once all of its runs are handed on.
struct WindowCounts {
  uint64_t runs = 0;
  std::vector<uint64_t> counts;
};

void count_pair(void *, const SweepPair &) {}
void count_run(void *context, const SweepRun &) { static_cast<WindowCounts *>(context)->runs++; }
void count_end(void *context) {
  auto *windows = static_cast<WindowCounts *>(context);
  windows->counts.push_back(windows->runs);
  windows->runs = 0;
}

// A walk-forward run's standard output, every window's out-of-sample runs
// (their columns, and how many each window has, in window order) and its
// files written where asked for; `run` is the run, given the inputs, files,
// stream and hooks.
using WalkRun = std::function<int(const RunInputs &, ResultFiles *, FILE *, const RunHooks &)>;

py::tuple walk_outputs(BarsPtr learning, std::vector<std::string> paths,
                       std::vector<InputFile> described, const std::string &csv,
                       const std::string &html, const std::string &summary,
                       const WalkRun &run) {
  // The report re-walks the windows' lists.
  if (!html.empty() && learning->loaded.list == nullptr) {
    throw py::value_error("a walk-forward report needs the bars loaded as a list");
  }
  ResultFiles files;
  if (!open_result_files(csv, html, summary, &files)) {
    throw py::value_error("cannot write the walk-forward files");
  }
  MemoryFile out;
  std::atomic<bool> stop{false};
  std::string failure;
  RunTables tables;
  WindowCounts windows;
  SweepConsumer collectors[] = {run_tables_collector(&tables),
                                {&windows, count_pair, count_run, count_end}};
  RunHooks hooks;
  hooks.stop = &stop;
  hooks.failure = &failure;
  hooks.consumers = collectors;
  RunInputs inputs =
      run_inputs_of(*learning, *learning, std::move(paths), std::move(described));
  int status = 1;
  run_released([&]() { status = run(inputs, &files, out.file, hooks); }, &stop, nullptr);
  if (status != 0) {
    throw std::runtime_error(failure.empty() ? "the walk-forward run failed" : failure);
  }
  return py::make_tuple(out.text(), run_columns_dict(std::move(tables.runs)),
                        to_array(std::move(windows.counts)));
}

unsigned used_threads(unsigned threads) { return threads != 0 ? threads : available_cpus(); }

// A walk-forward run in this process: walk_outputs.
py::tuple walk_forward(BarsPtr learning, std::vector<std::string> paths, int learn_months,
                       int trade_months, const RunSettings &settings, unsigned threads,
                       const std::string &csv, const std::string &html,
                       const std::string &summary) {
  check_months(learn_months, trade_months);
  return walk_outputs(learning, std::move(paths), {}, csv, html, summary,
                      [&](const RunInputs &inputs, ResultFiles *files, FILE *out,
                          const RunHooks &hooks) {
                        return run_walk_forward(inputs, learn_months, trade_months, settings,
                                                files, used_threads(threads), out, hooks);
                      });
}

// One shard of a walk-forward run (a Dask task's work): its results in
// memory, as bytes; the inputs are named by `described`.
py::bytes walk_forward_shard_stream(BarsPtr learning, std::vector<std::string> paths,
                                    const std::vector<py::tuple> &described, int learn_months,
                                    int trade_months, const RunSettings &settings,
                                    unsigned threads, uint32_t shard_index,
                                    uint32_t shard_count) {
  check_months(learn_months, trade_months);
  RunSettings shard = shard_settings(settings, shard_index, shard_count);
  RunInputs inputs =
      run_inputs_of(*learning, *learning, std::move(paths), input_files(described));
  std::string bytes;
  run_shard_released([&](const RunHooks &hooks, std::string *error) {
    return walk_forward_into_run_stream(inputs, learn_months, trade_months, shard,
                                        used_threads(threads), hooks, &bytes, error);
  });
  return py::bytes(bytes);
}

// The walk-forward run merged from its shards' results (every shard's once,
// in shard order): what walk_forward gives.
py::tuple walk_forward_merge_streams(BarsPtr learning, std::vector<std::string> paths,
                                     const std::vector<py::tuple> &described,
                                     int learn_months, int trade_months,
                                     const RunSettings &settings, unsigned threads,
                                     const std::vector<py::bytes> &shards,
                                     const std::string &csv, const std::string &html,
                                     const std::string &summary) {
  check_months(learn_months, trade_months);
  std::vector<std::string_view> views;
  for (const py::bytes &shard : shards) views.push_back(bytes_view(shard));
  auto count = static_cast<uint32_t>(shards.size());
  return walk_outputs(learning, std::move(paths), input_files(described), csv, html, summary,
                      [&](const RunInputs &inputs, ResultFiles *files, FILE *out,
                          const RunHooks &hooks) {
                        return run_walk_forward_from_run_streams(
                            inputs, learn_months, trade_months, settings, views, count, files,
                            used_threads(threads), out, hooks);
                      });
}

}  // namespace

void define_walk_forward(py::module_ &m) {
  m.def("walk_forward", &walk_forward, py::arg("learning"), py::arg("paths"),
        py::arg("learn_months"), py::arg("trade_months"), py::arg("settings"), py::arg("threads"),
        py::arg("csv") = "", py::arg("html") = "", py::arg("summary") = "");
  m.def("walk_forward_shard_stream", &walk_forward_shard_stream, py::arg("learning"),
        py::arg("paths"), py::arg("described"), py::arg("learn_months"), py::arg("trade_months"),
        py::arg("settings"), py::arg("threads"), py::arg("shard_index"), py::arg("shard_count"));
  m.def("walk_forward_merge_streams", &walk_forward_merge_streams, py::arg("learning"),
        py::arg("paths"), py::arg("described"), py::arg("learn_months"), py::arg("trade_months"),
        py::arg("settings"), py::arg("threads"), py::arg("shards"), py::arg("csv") = "",
        py::arg("html") = "", py::arg("summary") = "");
}
