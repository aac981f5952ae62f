// patternsweep._core: the tool's loading, sweeps and result files in
// process, for the package's pandas layer. Arrays go in and out as numpy
// arrays; every long call runs with the GIL released on a thread of its own
// while the calling thread watches for Ctrl-C and draws progress.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"
#include "app/result_files.h"
#include "app/run.h"
#include "app/run_file.h"
#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "bars/bar_rows.h"
#include "common/civil_days.h"
#include "common/sha256.h"
#include "results/csv_output.h"
#include "results/run_columns.h"
#include "sweep/parallel_sweep.h"
#include "python/src/core.h"

namespace py = pybind11;

// Runs work() on a thread of its own with the GIL released; meanwhile the
// calling thread checks for signals (Ctrl-C raises KeyboardInterrupt after
// setting *stop and waiting for work() to end) and calls tick() every tenth
// of a second with the GIL held. An exception of work() is raised here.
void run_released(const std::function<void()> &work, std::atomic<bool> *stop,
                  const std::function<void()> &tick) {
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  std::exception_ptr failure;
  // The thread works on this frame's locals by reference, so each way out of the function has to
  // join it first. Destroying a std::thread that is still joinable would also terminate the
  // process.
  std::thread runner([&]() {
    try {
      work();
    } catch (...) {
      // An exception that left the thread's function would terminate the process, so it is parked
      // here. The calling thread reads it only after the join, which makes the unlocked write
      // visible.
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ended_signal.notify_all();
  });
  bool interrupted = false;
  for (;;) {
    bool done;
    {
      // The GIL is given up for the wait alone, since the signal check and tick() below need it.
      // The lock is declared after the release, so the mutex is freed before the GIL is taken
      // back.
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers work that ended before the wait began, when the notification has
      // already passed. Work of 250 ms wakes the loop at about 100 and 200 ms with done false,
      // then at its end with done true.
      done = ended_signal.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended; });
    }
    if (done) break;
    // A nonzero return leaves the Python exception set, and it stays pending until the throw at
    // the end. From then on neither signals nor tick() are run, as Python code should not be
    // called with an exception pending. Python handles signals on its main thread only, so on
    // another thread this check finds nothing.
    if (!interrupted && PyErr_CheckSignals() != 0) {
      interrupted = true;
      stop->store(true);
      continue;   // wait for the work to see the flag
    }
    if (!interrupted && tick) {
      try {
        tick();
      } catch (...) {
        // A tick() that throws, such as a Python callback raising, ends the sweep too: the work is
        // told to stop and is joined before the exception travels on. A failure of the work itself
        // is then dropped in favour of this one.
        stop->store(true);
        {
          py::gil_scoped_release release;
          runner.join();
        }
        throw;
      }
    }
  }
  {
    // The join happens without the GIL so that other Python threads can go on while the runner
    // finishes.
    py::gil_scoped_release release;
    runner.join();
  }
  // The interrupt comes before a failure of the work, which may be no more than a result of the
  // stop. error_already_set takes over the exception left pending by the signal check.
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

// The tuple's three elements must follow the order of InputFile's fields: text, unsigned integer,
// text. An element that does not convert raises from its cast.
InputFile input_file(const py::tuple &described) {
  return {described[0].cast<std::string>(), described[1].cast<uint64_t>(),
          described[2].cast<std::string>()};
}

std::vector<InputFile> input_files(const std::vector<py::tuple> &described) {
  std::vector<InputFile> files;
  for (const py::tuple &file : described) files.push_back(input_file(file));
  return files;
}

RunInputs run_inputs_of(const Bars &learning, const Bars &trading,
                        std::vector<std::string> paths, std::vector<InputFile> described) {
  // A null list marks bars that were loaded as columns. Both sides must have the same form,
  // because the inputs are filled below for lists or for columns as a whole.
  bool learning_columns = learning.loaded.list == nullptr;
  if (learning_columns != (trading.loaded.list == nullptr)) {
    throw py::value_error("the learning and trading bars must both be lists or both columns");
  }
  // The bars are passed as borrowed pointers, so both Bars objects must outlive the returned
  // inputs. For bars in columns the two list pointers are null here and the column pointers are
  // set next.
  RunInputs inputs = {learning.loaded.list, trading.loaded.list, std::move(paths),
                      time_zone_name(), TOOL_VERSION, std::move(described)};
  if (learning_columns) {
    inputs.learning_columns = &learning.loaded.columns;
    inputs.trading_columns = &trading.loaded.columns;
  }
  return inputs;
}

RunSettings shard_settings(const RunSettings &settings, uint32_t index, uint32_t count) {
  // Shards are numbered from 0: with a count of 4, indexes 0 to 3 pass and 4 raises ValueError.
  if (count == 0 || index >= count) throw py::value_error("no such shard");
  // The shard is set on a copy, so one settings object can serve for several shards.
  RunSettings shard = settings;
  shard.sweep.shard = {index, count};
  return shard;
}

void run_shard_released(
    const std::function<bool(const RunHooks &hooks, std::string *error)> &work) {
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  std::string error;
  bool written = false;
  // The work has two ways to fail: returning false with a text in error, which becomes a
  // RuntimeError below, or throwing, which run_released passes on. Both locals are read only after
  // the thread has been joined.
  run_released([&]() { written = work(hooks, &error); }, &stop, nullptr);
  if (!written) throw std::runtime_error(error);
}

namespace {

// The runs' columns as arrays, each given its column to own.
py::dict owned_run_columns(RunColumns &&c) {
  py::dict d;
  // Python dicts keep insertion order, so the order of these lines is the order in which a reader
  // meets the columns. The struct's vectors are moved from and must not be read afterwards.
  d["t_small"] = to_array(std::move(c.t_small));
  d["t_large"] = to_array(std::move(c.t_large));
  d["sl"] = to_array(std::move(c.sl));
  d["tp"] = to_array(std::move(c.tp));
  d["tcto"] = to_array(std::move(c.tcto));
  d["tmeo"] = to_array(std::move(c.tmeo));
  d["tctc"] = to_array(std::move(c.tctc));
  d["tmec"] = to_array(std::move(c.tmec));
  d["balance"] = to_array(std::move(c.balance));
  d["min_equity"] = to_array(std::move(c.min_equity));
  d["max_equity"] = to_array(std::move(c.max_equity));
  d["max_drawdown"] = to_array(std::move(c.max_drawdown));
  d["trades"] = to_array(std::move(c.trades));
  d["gross_profit"] = to_array(std::move(c.gross_profit));
  d["gross_loss"] = to_array(std::move(c.gross_loss));
  d["net_profit"] = to_array(std::move(c.net_profit));
  d["profit_factor"] = to_array(std::move(c.profit_factor));
  d["expected_payoff"] = to_array(std::move(c.expected_payoff));
  d["reported"] = to_array(std::move(c.reported));
  d["stopped_out"] = to_array(std::move(c.stopped_out));
  return d;
}

}  // namespace

py::dict run_columns_dict(const RunColumns &columns) {
  // The copy leaves the caller's columns whole, at the price of holding them twice for a while.
  // Callers that are done with theirs should pass an rvalue and reach the overload below.
  return owned_run_columns(RunColumns(columns));
}

py::dict run_columns_dict(RunColumns &&columns) { return owned_run_columns(std::move(columns)); }

namespace {

// A load's failure report as an exception's text: without its line end.
std::string load_error_text(const std::string &captured) {
  std::string text = captured;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

KeptYears years_of(const RunSettings &settings) {
  return {settings.first_year, settings.last_year};
}

// A bar file as the tool loads it: as a list (for its rows), or, with
// `columns`, as the columns with their times that a sweep reads.
BarsPtr load(const std::string &path, const RunSettings &settings, unsigned threads,
             bool columns) {
  // The loader writes its failure report to a stream, so it is given one in memory whose text can
  // become the message of the Python exception.
  MemoryFile reports;
  LoadedBars loaded;
  bool ok = false;
  std::atomic<bool> stop{false};
  LoadHooks hooks = DEFAULT_LOAD_HOOKS;
  hooks.report = reports.file;
  run_released(
      [&]() {
        ok = load_bars_parallel(path.c_str(),
                                columns ? LoadForm::COLUMNS_AND_TIMES : LoadForm::LIST,
                                &loaded, hooks, years_of(settings),
                                threads != 0 ? threads : available_cpus());
      },
      &stop, nullptr);
  if (!ok) {
    std::string text = load_error_text(reports.text());
    // rfind with position 0 tests for a prefix only. A report that starts with "Failed to parse: "
    // becomes a ValueError, and any other failure becomes an OSError.
    bool is_os = text.rfind("Failed to parse: ", 0) != 0;
    if (is_os) {
      PyErr_SetString(PyExc_OSError, text.c_str());
    } else {
      PyErr_SetString(PyExc_ValueError, text.c_str());
    }
    throw py::error_already_set();
  }
  return std::make_shared<Bars>(std::move(loaded));
}

py::dict bar_columns(const Bars &bars) {
  if (bars.loaded.list == nullptr) {
    throw py::value_error("these bars were loaded as columns to be swept: they have no rows");
  }
  std::vector<int64_t> time;
  std::vector<double> open, high, low, close;
  std::vector<int32_t> volume;
  for (const Bar *bar = bars.loaded.list->first; bar != nullptr; bar = bar->next) {
    const struct tm &t = bar->time;
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is passed
    // on as 2024 and 1.
    int64_t days = days_from_civil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    // The wall-clock fields are taken as they stand, with no time zone applied, so two bars with
    // the same clock reading get the same time even when a clock change lies between them.
    int64_t seconds = days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    // Seconds become nanoseconds: day number 1 at 01:02:03 is 86400 + 3723 = 90123 seconds, stored
    // as 90123000000000.
    time.push_back(seconds * 1000000000);
    open.push_back(bar->open);
    high.push_back(bar->high);
    low.push_back(bar->low);
    close.push_back(bar->close);
    volume.push_back(bar->volume);
  }
  py::dict columns;
  columns["time"] = to_array(std::move(time));
  columns["open"] = to_array(std::move(open));
  columns["high"] = to_array(std::move(high));
  columns["low"] = to_array(std::move(low));
  columns["close"] = to_array(std::move(close));
  columns["volume"] = to_array(std::move(volume));
  return columns;
}

// Rows of a frame: by_instant, times are seconds since the epoch; else the
// wall-clock fields. Raises ValueError with the row's failure.
BarsPtr bars_from_columns(bool by_instant, py::array_t<int64_t> instants,
                          py::array_t<int32_t> fields, py::array_t<double> prices,
                          py::array_t<int32_t> volumes, const RunSettings &settings) {
  // The row count comes from prices alone, and unchecked access tests no index. The caller must
  // therefore pass volumes, and whichever time array is used, with at least as many rows, and
  // prices with four columns in the order open, high, low, close.
  size_t count = static_cast<size_t>(prices.shape(0));
  auto p = prices.unchecked<2>();
  auto v = volumes.unchecked<1>();
  std::vector<BarRow> rows(count);
  // Only the array chosen by the flag is read, so the other one can be an empty placeholder.
  if (by_instant) {
    auto in = instants.unchecked<1>();
    for (size_t i = 0; i < count; ++i) rows[i].instant = in(i);
  } else {
    auto f = fields.unchecked<2>();
    for (size_t i = 0; i < count; ++i) {
      rows[i].year = f(i, 0);
      rows[i].month = f(i, 1);
      rows[i].day = f(i, 2);
      rows[i].hour = f(i, 3);
      rows[i].minute = f(i, 4);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    rows[i].open = p(i, 0);
    rows[i].high = p(i, 1);
    rows[i].low = p(i, 2);
    rows[i].close = p(i, 3);
    rows[i].volume = v(i);
  }
  std::string error;
  BarList *list = bars_from_rows(rows.data(), count, by_instant, years_of(settings), &error);
  // A null list is the sign of failure, and the error text is read only then.
  if (list == nullptr) throw py::value_error(error);
  return std::make_shared<Bars>(list);
}

RunSettings settings_from(const std::string &text, const std::string &name) {
  RunSettings settings;
  std::string error;
  if (!read_run_text(text, name, &settings, &error)) throw py::value_error(error);
  return settings;
}

RunSettings settings_from_file(const std::string &path) {
  RunSettings settings;
  std::string error;
  if (!read_run_file(path, &settings, &error)) throw py::value_error(error);
  return settings;
}

// Counters shared between the sweep, which stores them through note_progress, and the calling
// thread, which reads them in collect's tick. They are atomic because the two run at the same
// time.
struct Progress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
};

void note_progress(const SweepProgress &progress, void *context) {
  auto *p = static_cast<Progress *>(context);
  // Relaxed order is enough since no other data depends on these numbers. A reader may for a
  // moment see a new total beside an old done count, which matters only to the progress shown.
  p->total.store(progress.backtests_total, std::memory_order_relaxed);
  p->done.store(progress.backtests_done, std::memory_order_relaxed);
}

RunInputs inputs_of(const SweepResult &result) {
  // The bars are borrowed from the result, so the result has to stay alive for as long as the
  // inputs are in use.
  return run_inputs_of(*result.learning, *result.trading, result.paths, result.described);
}

int run_with_files(const SweepResult &result, ResultFiles *files, FILE *out,
                   const RunHooks &hooks, std::atomic<bool> *stop,
                   const std::function<void()> &tick) {
  int status = 1;
  // The stop flag is set on a copy of the hooks, which leaves the caller's own untouched.
  RunHooks with_stop = hooks;
  with_stop.stop = stop;
  // Shards' results without paths cannot give the statistics: those files
  // come from sweeping again here, as for a sweep that recorded none.
  bool needs_paths = files->want_summary || files->want_html;
  // Stored streams are merged when they suffice. Streams without paths serve for a CSV file alone,
  // but asking for the summary or the HTML file as well leads to a new sweep, as does a result
  // that has no streams.
  bool from_streams = result.streams != nullptr && (result.stream_paths || !needs_paths);
  auto arrival = [&](uint32_t shard, std::string_view *bytes) {
    return result.streams->wait(shard, bytes);
  };
  run_released(
      [&]() {
        if (from_streams) {
          status = run_from_run_streams(inputs_of(result), result.settings, arrival,
                                        result.streams->count, files, result.threads, out,
                                        with_stop);
        } else {
          status = run_one_sweep(inputs_of(result), result.settings, files, result.threads, out,
                                 with_stop);
        }
      },
      stop, tick);
  return status;
}

std::string read_text_file(const std::string &path) {
  std::string text;
  FILE *file = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty string as an empty file, so callers cannot
  // tell the two apart.
  if (file == nullptr) return text;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

// Writes the result files asked for (empty paths: none) by sweeping again:
// the files the tool writes, byte for byte.
void write_files(SweepResult &result, const std::string &csv, const std::string &html,
                 const std::string &summary) {
  ResultFiles files;
  if (!open_result_files(csv, html, summary, &files)) {
    // The message names the first path that was asked for, in the order csv, html, summary.
    throw py::value_error("cannot write " + (csv.empty() ? html.empty() ? summary : html : csv));
  }
  // The run needs a stream for its text output, but only the files matter here, so the text is
  // discarded.
  FILE *out = fopen("/dev/null", "w");
  std::atomic<bool> stop{false};
  RunHooks hooks;
  std::string verdict, failure;
  hooks.verdict = &verdict;
  hooks.failure = &failure;
  int status = run_with_files(result, &files, out, hooks, &stop, nullptr);
  fclose(out);
  // A run that finds no verdict leaves the one from an earlier run in place. This comes before the
  // status check, so a verdict is kept even when the run then reports failure.
  if (!verdict.empty()) result.verdict_html = verdict;
  if (status != 0) {
    throw std::runtime_error(failure.empty() ? "the result files could not be written" : failure);
  }
}

// The result is const here, so the copying overload is chosen. The tables stay in the result, and
// Python can ask for the runs again.
py::dict run_columns(const SweepResult &result) { return run_columns_dict(result.tables.runs); }

// Flattens the nested rows into parallel arrays. Each row adds one element to each vector, which
// keeps the lengths equal, and repeats its pair's thresholds so that the rows can be matched with
// the runs' t_small and t_large.
py::dict notable_columns(const SweepResult &result) {
  std::vector<double> t_small, t_large, up_sum, down_sum, mean;
  std::vector<int32_t> weekday, hour, oldest, middle, newest;
  std::vector<uint32_t> count, up_count, down_count;
  for (const NotableRow &row : result.tables.notable) {
    t_small.push_back(row.t_small);
    t_large.push_back(row.t_large);
    weekday.push_back(row.context.weekday);
    hour.push_back(row.context.hour);
    oldest.push_back(row.context.oldest);
    middle.push_back(row.context.middle);
    newest.push_back(row.context.newest);
    count.push_back(row.context.cell.count);
    up_count.push_back(row.context.cell.up_count);
    down_count.push_back(row.context.cell.down_count);
    up_sum.push_back(row.context.cell.up_sum);
    down_sum.push_back(row.context.cell.down_sum);
    mean.push_back(row.context.mean);
  }
  py::dict d;
  d["t_small"] = to_array(std::move(t_small));
  d["t_large"] = to_array(std::move(t_large));
  d["weekday"] = to_array(std::move(weekday));
  d["hour"] = to_array(std::move(hour));
  d["oldest"] = to_array(std::move(oldest));
  d["middle"] = to_array(std::move(middle));
  d["newest"] = to_array(std::move(newest));
  d["count"] = to_array(std::move(count));
  d["up_count"] = to_array(std::move(up_count));
  d["down_count"] = to_array(std::move(down_count));
  d["up_sum"] = to_array(std::move(up_sum));
  d["down_sum"] = to_array(std::move(down_sum));
  d["mean"] = to_array(std::move(mean));
  return d;
}

}  // namespace

// Runs the result's sweep (or merges its shards' results) with the tables
// collected, standard output kept and, with_summary, the summary and its
// verdict found.
std::shared_ptr<SweepResult> collect(std::shared_ptr<SweepResult> result, bool with_summary,
                                     py::object progress) {
  const RunSettings &settings = result->settings;
  // Room for the whole grid is taken up front, so that the columns need not grow run by run: 3
  // pairs of 4 points each reserve 12 rows.
  reserve_run_columns(&result->tables.runs, sweep_grid_size(settings.sweep.grid).runs);
  SweepConsumer collector = run_tables_collector(&result->tables);
  Progress counts;
  RunHooks hooks;
  // The span refers to the local collector and the context below to the local counts. Both stay
  // valid because run_with_files joins its thread before it returns or throws.
  hooks.consumers = std::span<const SweepConsumer>(&collector, 1);
  hooks.progress = note_progress;
  hooks.progress_context = &counts;
  if (with_summary) hooks.verdict = &result->verdict_html;
  std::string failure;
  hooks.failure = &failure;
  ResultFiles files;
  std::string summary_path;
  if (with_summary) {
    // The summary is produced as a file, so it takes a detour through a temporary one. mkstemp
    // replaces the X's in this array with a unique name and creates the file, which is why the
    // array must be writable.
    char name[] = "/tmp/patternsweep-summary-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw py::error_already_set();
    // Only the name is needed from here on, as open_result_files opens the file by its path.
    close(fd);
    summary_path = name;
    if (!open_result_files("", "", summary_path, &files)) {
      throw std::runtime_error("cannot write a temporary summary file");
    }
  }
  MemoryFile out;
  std::atomic<bool> stop{false};
  // run_released calls this on the calling thread with the GIL held, so it may call into Python.
  // If the callback raises, the sweep is stopped and the exception reaches the caller.
  auto tick = [&]() {
    if (!progress.is_none()) progress(counts.done.load(), counts.total.load());
  };
  int status = run_with_files(*result, &files, out.file, hooks, &stop, tick);
  if (with_summary) {
    // The file is read once the run has ended, and before the status is checked, so that it is
    // also removed when the run returns a failure.
    result->summary_json = read_text_file(summary_path);
    remove(summary_path.c_str());
  }
  if (status != 0) throw std::runtime_error(failure.empty() ? "the sweep failed" : failure);
  // The last tick may be a tenth of a second old, and a short sweep can end without one. This call
  // makes sure that the callback sees the final counts.
  if (!progress.is_none()) progress(counts.done.load(), counts.total.load());
  result->text = out.text();
  return result;
}

std::shared_ptr<SweepResult> new_result(BarsPtr learning, BarsPtr trading,
                                        std::vector<std::string> paths,
                                        const RunSettings &settings, unsigned threads) {
  auto result = std::make_shared<SweepResult>();
  // The result shares ownership of the bars, so they survive after Python lets go of its own
  // references. write_files depends on that when it sweeps again later.
  result->learning = learning;
  result->trading = trading;
  result->paths = std::move(paths);
  result->settings = settings;
  // A thread count of 0 is resolved here, so the result's threads attribute shows the number in
  // use and later runs from this result use the same one.
  result->threads = threads != 0 ? threads : available_cpus();
  return result;
}

std::shared_ptr<SweepResult> sweep(BarsPtr learning, BarsPtr trading,
                                   std::vector<std::string> paths, const RunSettings &settings,
                                   unsigned threads, bool with_summary, py::object progress) {
  return collect(new_result(learning, trading, std::move(paths), settings, threads),
                 with_summary, progress);
}

PYBIND11_MODULE(_core, m) {
  m.doc() = "patternsweep's core: loading, sweeps and result files in process";
  m.attr("VERSION") = std::string(TOOL_VERSION);
  m.attr("CSV_HEADER") = std::string(CSV_HEADER);

  // The length works for both forms of bars, whereas columns() raises ValueError for those loaded
  // as columns.
  py::class_<Bars, BarsPtr>(m, "Bars").def("columns", &bar_columns).def("__len__", [](const Bars &b) {
    return b.loaded.list != nullptr ? bar_count(*b.loaded.list)
                                    : column_bar_count(b.loaded.columns);
  });

  // The fields are read-only in Python, so settings with other values come from parsing a run text
  // or file. The runs and pairs properties count the grid anew at each access.
  py::class_<RunSettings>(m, "Settings")
      .def(py::init<>())
      .def_readonly("first_year", &RunSettings::first_year)
      .def_readonly("last_year", &RunSettings::last_year)
      .def_property_readonly("runs",
                             [](const RunSettings &s) { return sweep_grid_size(s.sweep.grid).runs; })
      .def_property_readonly(
          "pairs", [](const RunSettings &s) { return sweep_grid_size(s.sweep.grid).pairs; });
  m.def("settings_from_text", &settings_from, py::arg("text"), py::arg("name"));
  m.def("settings_from_file", &settings_from_file, py::arg("path"));
  m.def("builtin_run_file", &builtin_run_file);

  m.def("load", &load, py::arg("path"), py::arg("settings"), py::arg("threads") = 0,
        py::arg("columns") = false);
  m.def("bars_from_columns", &bars_from_columns);

  // No constructor is bound, so Python gets these objects only from functions that return them.
  // runs() and notable() build new arrays at each call.
  py::class_<SweepResult, std::shared_ptr<SweepResult>>(m, "SweepResult")
      .def_readonly("text", &SweepResult::text)
      .def_readonly("summary_json", &SweepResult::summary_json)
      .def_readonly("verdict_html", &SweepResult::verdict_html)
      .def_readonly("paths", &SweepResult::paths)
      .def_readonly("threads", &SweepResult::threads)
      .def_property_readonly("settings", [](const SweepResult &r) { return r.settings; })
      .def("runs", &run_columns)
      .def("notable", &notable_columns)
      .def("write_files", &write_files, py::arg("csv") = "", py::arg("html") = "",
           py::arg("summary") = "");
  // The progress argument has no default: callers pass None for no reports, or a callable that
  // takes the done and total counts.
  m.def("sweep", &sweep, py::arg("learning"), py::arg("trading"), py::arg("paths"),
        py::arg("settings"), py::arg("threads"), py::arg("with_summary"), py::arg("progress"));
  // These come after the classes above, so that functions bound there can refer to types pybind11
  // already knows.
  define_shards(m);
  define_walk_forward(m);
}
