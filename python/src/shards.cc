// The bindings of sharded sweeps (a Dask task's work and the client's
// merge): the inputs named as a results database names them, one shard's
// sweep into bytes, and the whole sweep merged from them as they come.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "common/sha256.h"
#include "python/src/core.h"

namespace {

// A file's name, size and SHA-256, as a results database names it.
py::tuple describe_file(const std::string &path) {
  std::string sha256, error;
  uint64_t size = 0;
  if (!sha256_of_file(path, &sha256, &size, &error)) throw py::value_error(error);
  return py::make_tuple(path, size, sha256);
}

// Bars that came from no file (a DataFrame), named by the SHA-256 of their
// values: each bar's normalised local time fields, prices and volume.
py::tuple describe_bars(const Bars &bars, const std::string &name) {
  if (bars.loaded.list == nullptr) throw py::value_error("these bars came from a file");
  std::string packed;
  for (const Bar *bar = bars.loaded.list->first; bar != nullptr; bar = bar->next) {
    int32_t fields[7] = {bar->time.tm_year, bar->time.tm_mon, bar->time.tm_mday,
                         bar->time.tm_hour, bar->time.tm_min, bar->time.tm_wday, bar->volume};
    double prices[4] = {bar->open, bar->high, bar->low, bar->close};
    packed.append(reinterpret_cast<const char *>(fields), sizeof fields);
    packed.append(reinterpret_cast<const char *>(prices), sizeof prices);
  }
  return py::make_tuple(name, packed.size(), sha256_hex(packed.data(), packed.size()));
}

// One shard of the sweep (a Dask task's work): its results in memory, as
// bytes, with the runs' paths when with_paths; the inputs are named by
// `described`.
py::bytes sweep_shard_stream(BarsPtr learning, BarsPtr trading, std::vector<std::string> paths,
                             const std::vector<py::tuple> &described,
                             const RunSettings &settings, unsigned threads, uint32_t shard_index,
                             uint32_t shard_count, bool with_paths) {
  RunSettings shard = shard_settings(settings, shard_index, shard_count);
  RunInputs inputs =
      run_inputs_of(*learning, *trading, std::move(paths), input_files(described));
  unsigned used = threads != 0 ? threads : available_cpus();
  std::string bytes;
  run_shard_released([&](const RunHooks &hooks, std::string *error) {
    return sweep_into_run_stream(inputs, shard, with_paths, used, hooks, &bytes, error);
  });
  return py::bytes(bytes);
}

// The sweep merged from its shards' results in memory (sweep_shard_stream's,
// every shard's once): the same result as sweep()'s.
std::shared_ptr<SweepResult> merge_streams(BarsPtr learning, BarsPtr trading,
                                           std::vector<std::string> paths,
                                           const std::vector<py::tuple> &described,
                                           const RunSettings &settings, unsigned threads,
                                           std::shared_ptr<StreamInbox> streams,
                                           bool with_paths, bool with_summary,
                                           py::object progress) {
  auto result = new_result(learning, trading, std::move(paths), settings, threads);
  result->described = input_files(described);
  result->streams = std::move(streams);
  result->stream_paths = with_paths;
  return collect(result, with_summary && with_paths, progress);
}


}  // namespace

StreamInbox::StreamInbox(uint32_t shards)
    : count(shards), held(shards), views(shards), arrived(shards, false) {}

void StreamInbox::put(uint32_t shard, py::bytes bytes) {
  if (shard >= count) throw py::value_error("no such shard");
  std::string_view view = bytes_view(bytes);
  std::lock_guard<std::mutex> lock(mutex);
  if (arrived[shard]) throw py::value_error("the shard's results are in already");
  held[shard] = std::move(bytes);
  views[shard] = view;
  arrived[shard] = true;
  changed.notify_all();
}

void StreamInbox::close() {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
  changed.notify_all();
}

bool StreamInbox::wait(uint32_t shard, std::string_view *bytes) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return arrived[shard] || closed; });
  if (!arrived[shard]) return false;
  *bytes = views[shard];
  return true;
}

void define_shards(py::module_ &m) {
  py::class_<StreamInbox, std::shared_ptr<StreamInbox>>(m, "StreamInbox")
      .def(py::init<uint32_t>(), py::arg("shards"))
      .def("put", &StreamInbox::put, py::arg("shard"), py::arg("bytes"))
      .def("close", &StreamInbox::close);
  m.def("describe_file", &describe_file, py::arg("path"));
  m.def("describe_bars", &describe_bars, py::arg("bars"), py::arg("name"));
  m.def("sweep_shard_stream", &sweep_shard_stream, py::arg("learning"), py::arg("trading"),
        py::arg("paths"), py::arg("described"), py::arg("settings"), py::arg("threads"),
        py::arg("shard_index"), py::arg("shard_count"), py::arg("with_paths"));
  m.def("merge_streams", &merge_streams, py::arg("learning"), py::arg("trading"),
        py::arg("paths"), py::arg("described"), py::arg("settings"), py::arg("threads"),
        py::arg("inbox"), py::arg("with_paths"),
        py::arg("with_summary"), py::arg("progress"));
}
