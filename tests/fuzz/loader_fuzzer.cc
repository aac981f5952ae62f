// Fuzz target for the bar file loaders, load_bar_file, load_bar_file_fast and
// load_bar_file_parallel.
//
// Input: the bytes of a bar file, written to a scratch file (in /dev/shm, or
// /tmp) that both loaders read. An input whose first byte is 0xFF stands for
// a file of more than 64 KiB instead: byte 1 gives the offset into the rest
// at which the reader's first buffer fill ends, and dropped bars (dated 1998)
// fill the file up to there, so that CR-LF pairs, 0x1A and long lines meet the
// buffer's boundary. The local time zone is one of a few, chosen by the input's size.
// Every fourth input by size is loaded once more with one allocation failing,
// the one that the last byte picks. The parallel loader cuts the file into
// pieces of a size that the input's size picks, small enough that the cuts
// fall among its lines, and parses them on a few threads.
//
// Checked: all loaders give the same result as a model of the loader built
// from the byte rules of the file format (0x1A ends the data, CR-LF reads as
// LF, pieces of at most 79 characters, each parsed with parse_bar_line and
// kept when of 1999-2007 and a Monday to Friday in UTC): both null, or lists
// holding the same bars; and the same text on standard error, also when an
// allocation fails. The lists are checked for their invariants and released.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "bars/bar_list.h"
#include "bars/line_parser.h"
#include "bars/text_reader.h"

// Present in sanitizer runtimes: where their reports go.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

constexpr uint8_t LONG_FILE_MARK = 0xFF;
constexpr const char FILLER_LINE[] = "1998.01.01,00:00";
constexpr size_t FILLER_LINE_LENGTH = sizeof FILLER_LINE - 1;

// Null stands for the process's own zone.
constexpr const char *ZONES[] = {
    nullptr,
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "<-03>3<-02>,M10.3.0/0,M2.3.0/0",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+0545>-5:45",
    "Europe/Dublin",
    "Africa/Casablanca",
    "Asia/Colombo",  // repeated local times on a weekday, 2006-04-15
};
constexpr size_t ZONE_COUNT = sizeof ZONES / sizeof ZONES[0];

struct Setup {
  bool done;
  int stderr_fd;      // the original standard error
  int capture_fd;     // standard error while a loader runs
  int data_fd;        // the file the loaders read
  std::string data_path;
  bool process_zone_set;
  std::string process_zone;
  int current_zone;   // index into ZONES, -1 before the first
};

Setup setup;

// Allocations that the loaders may still make before one fails; -1 for none.
int allocations_before_failure = -1;

void *failing_calloc(size_t count, size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    errno = EINVAL;  // the loader reports ENOMEM whatever the failure left
    return nullptr;
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  return calloc(count, size);
}

// The sequential loads allocate through failing_calloc, which is calloc until
// a check arms it. The parallel load is given calloc itself, or it would load
// sequentially, except when an allocation is to fail.
constexpr LoadHooks HOOKS = {failing_calloc, nullptr, nullptr};

using LoadFunction = BarList *(*)(const char *path, const LoadHooks &hooks,
                                   const KeptYears &years);

constexpr unsigned PIECE_THREADS = 3;
uint64_t piece_bytes = 1;
// The parallel loads' column blocks are carved from slabs (0) or allocated
// each on its own (UINT64_MAX), by turns.
uint64_t carve_bytes_per_thread = 0;

BarList *load_in_pieces(const char *path, const LoadHooks &hooks, const KeptYears &years) {
  return load_bar_file_parallel(path, hooks, years, PIECE_THREADS,
                                ParallelLoadSettings{0, piece_bytes, false, carve_bytes_per_thread});
}

// Pieces of 1 to 97 bytes in a short file; in a file past the reader's first
// buffer fill, pieces of a few KiB, so that some cut falls near the fill's end.
uint64_t piece_bytes_for(size_t input_size, size_t file_size) {
  if (file_size <= 4096) return 1 + input_size * 7 % 97;
  return 4096 + input_size * 4099 % 8192;
}

void remove_data_file() { unlink(setup.data_path.c_str()); }

// A folder for the scratch files: memory-backed where there is one, since
// rewriting a file on a disk file system for every input is slow.
std::string scratch_folder() {
  struct stat status;
  bool usable = stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) &&
                access("/dev/shm", W_OK) == 0;
  return usable ? "/dev/shm" : "/tmp";
}

int open_scratch_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror("loader fuzzer: open");
    abort();
  }
  return fd;
}

void set_up() {
  setup.done = true;
  setup.stderr_fd = dup(2);
  if (setup.stderr_fd < 0) abort();
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(setup.stderr_fd)));
  }
  std::string prefix = scratch_folder();
  prefix += "/patternsweep_loader_fuzz_";
  prefix += std::to_string(getpid());
  std::string capture_path = prefix + ".err";
  setup.capture_fd = open_scratch_file(capture_path);
  unlink(capture_path.c_str());
  setup.data_path = prefix + ".txt";
  setup.data_fd = open_scratch_file(setup.data_path);
  atexit(remove_data_file);
  const char *zone = getenv("TZ");
  setup.process_zone_set = zone != nullptr;
  if (zone != nullptr) setup.process_zone = zone;
  setup.current_zone = -1;
}

void use_zone(int index) {
  if (index == setup.current_zone) return;
  setup.current_zone = index;
  if (ZONES[index] != nullptr) {
    setenv("TZ", ZONES[index], 1);
  } else if (setup.process_zone_set) {
    setenv("TZ", setup.process_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void write_all(int fd, const std::string &bytes) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) !=
                                   static_cast<ssize_t>(bytes.size())) {
    perror("loader fuzzer: write");
    abort();
  }
}

std::string read_all(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) abort();
  std::string bytes(static_cast<size_t>(status.st_size), '\0');
  ssize_t wanted = static_cast<ssize_t>(bytes.size());
  if (wanted > 0 && pread(fd, bytes.data(), bytes.size(), 0) != wanted) abort();
  return bytes;
}

// Runs load on the data file with standard error captured.
BarList *load_captured(LoadFunction load, const LoadHooks &hooks, std::string *messages) {
  fflush(stderr);
  if (ftruncate(setup.capture_fd, 0) != 0 || lseek(setup.capture_fd, 0, SEEK_SET) != 0 ||
      dup2(setup.capture_fd, 2) < 0) {
    abort();
  }
  BarList *list = load(setup.data_path.c_str(), hooks, BUILTIN_YEARS);
  fflush(stderr);
  if (dup2(setup.stderr_fd, 2) < 0) abort();
  *messages = read_all(setup.capture_fd);
  return list;
}

// The file for an input: the bytes themselves, or filler and the bytes.
std::string file_bytes(const uint8_t *data, size_t size) {
  std::string payload(reinterpret_cast<const char *>(data), size);
  if (size < 2 || data[0] != LONG_FILE_MARK) return payload;
  size_t filler = TEXT_READER_BUFFER_SIZE - data[1];
  std::string bytes;
  bytes.reserve(filler + size);
  while (bytes.size() < filler) {
    size_t left = filler - bytes.size();
    // Lines of at most 78 characters and a line feed, none shorter than the
    // filler line itself.
    size_t length = left < LINE_BUFFER_SIZE - 1 ? left : LINE_BUFFER_SIZE - 2;
    size_t rest = left - length;
    if (rest > 0 && rest <= FILLER_LINE_LENGTH) length = left - FILLER_LINE_LENGTH - 1;
    std::string line = FILLER_LINE;
    line.append(length - FILLER_LINE_LENGTH - 1, ' ');
    bytes += line + "\n";
  }
  return bytes + payload.substr(2);
}

// The load as the byte rules of the format define it.
struct ModelResult {
  bool loaded;
  std::vector<Bar> bars;
  std::string messages;
  int allocations;  // made by the load: the list and a bar per line read
};

// The bars a load keeps: those of the years 1999 to 2007 whose UTC date is a
// Monday to Friday. A bar that parsed holds a normalised time, so its other
// fields are in their ranges already.
bool model_kept(const struct tm &t) {
  int year = 1900 + t.tm_year;
  bool weekend = t.tm_wday == 0 || t.tm_wday == 6;
  return year >= 1999 && year <= 2007 && !weekend;
}

// The load when allocation number failing_allocation (0 the list, then one
// per line) fails, or none for -1.
ModelResult model_load(const std::string &bytes, int failing_allocation) {
  const std::string calloc_report = std::string("calloc: ") + strerror(ENOMEM) + "\n";
  ModelResult result = {true, {}, "", 1};
  if (failing_allocation == 0) return {false, {}, calloc_report, 1};
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == END_OF_DATA_BYTE) break;
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(c);
  }
  size_t start = 0;
  for (int allocation = 1; start < text.size(); ++allocation) {
    result.allocations = allocation + 1;
    if (allocation == failing_allocation) return {false, {}, calloc_report, allocation + 1};
    size_t end = start;
    while (end < text.size() && end - start < LINE_BUFFER_SIZE - 1) {
      if (text[end++] == '\n') break;
    }
    std::string piece = text.substr(start, end - start);
    start = end;
    Bar bar = {};
    if (parse_bar_line(piece.c_str(), &bar) != 0) {
      result.loaded = false;
      result.bars.clear();
      result.messages = "Failed to parse: ";
      result.messages += piece.c_str();
      return result;
    }
    if (model_kept(bar.time)) result.bars.push_back(bar);
  }
  return result;
}

uint64_t bits_of(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool same_bar(const Bar &a, const Bar &b) {
  const struct tm &x = a.time;
  const struct tm &y = b.time;
  bool same_zone_name = (x.tm_zone == nullptr || y.tm_zone == nullptr)
                            ? x.tm_zone == y.tm_zone
                            : strcmp(x.tm_zone, y.tm_zone) == 0;
  return x.tm_sec == y.tm_sec && x.tm_min == y.tm_min && x.tm_hour == y.tm_hour &&
         x.tm_mday == y.tm_mday && x.tm_mon == y.tm_mon && x.tm_year == y.tm_year &&
         x.tm_wday == y.tm_wday && x.tm_yday == y.tm_yday && x.tm_isdst == y.tm_isdst &&
         x.tm_gmtoff == y.tm_gmtoff && same_zone_name && bits_of(a.open) == bits_of(b.open) &&
         bits_of(a.high) == bits_of(b.high) && bits_of(a.low) == bits_of(b.low) &&
         bits_of(a.close) == bits_of(b.close) && a.volume == b.volume;
}

void print_bar(const char *label, const Bar &bar) {
  const struct tm &t = bar.time;
  dprintf(setup.stderr_fd,
          "%s: sec %d min %d hour %d mday %d mon %d year %d wday %d yday %d isdst %d "
          "gmtoff %ld zone %s, open %a high %a low %a close %a volume %d\n",
          label, t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday,
          t.tm_yday, t.tm_isdst, t.tm_gmtoff, t.tm_zone != nullptr ? t.tm_zone : "-", bar.open,
          bar.high, bar.low, bar.close, bar.volume);
}

void print_escaped(const char *label, const std::string &bytes) {
  dprintf(setup.stderr_fd, "%s (%zu bytes):", label, bytes.size());
  for (unsigned char c : bytes) dprintf(setup.stderr_fd, " %02x", c);
  dprintf(setup.stderr_fd, "\n");
}

[[noreturn]] void fail(const char *loader, const char *what, const std::string &bytes) {
  dprintf(setup.stderr_fd, "loader fuzzer: %s: %s\nTZ: %s\n", loader, what,
          getenv("TZ") != nullptr ? getenv("TZ") : "(unset)");
  if (bytes.size() <= 4096) print_escaped("file", bytes);
  remove_data_file();
  abort();
}

void check_load(const char *name, LoadFunction load, const LoadHooks &hooks,
                const ModelResult &model, const std::string &bytes, int failing_allocation) {
  std::string messages;
  allocations_before_failure = failing_allocation;
  BarList *list = load_captured(load, hooks, &messages);
  allocations_before_failure = -1;
  if (messages != model.messages) {
    print_escaped("standard error", messages);
    print_escaped("expected", model.messages);
    fail(name, "standard error differs from the model", bytes);
  }
  if ((list != nullptr) != model.loaded) fail(name, "result differs from the model", bytes);
  if (list == nullptr) return;
  if ((list->first == nullptr) != (list->last == nullptr)) {
    fail(name, "only one of first and last is null", bytes);
  }
  size_t count = 0;
  const Bar *last = nullptr;
  for (const Bar *bar = list->first; bar != nullptr; bar = bar->next) {
    if (count >= model.bars.size()) fail(name, "more bars than the model", bytes);
    if (!same_bar(*bar, model.bars[count])) {
      dprintf(setup.stderr_fd, "bar %zu differs\n", count);
      print_bar("loaded", *bar);
      print_bar("model", model.bars[count]);
      fail(name, "bar differs from the model", bytes);
    }
    if (!bar_in_range(*bar)) fail(name, "kept bar fails the range tests", bytes);
    last = bar;
    ++count;
  }
  if (count != model.bars.size()) fail(name, "fewer bars than the model", bytes);
  if (list->last != last) fail(name, "last is not the final bar", bytes);
  free_bar_list(list);
}

// The file's bytes, for the reports of the column loads' checks.
const std::string *current_bytes = nullptr;

// A load in a column form, its reports to a stream of its own.
bool load_form(bool parallel, const char *path, LoadForm form, const LoadHooks &hooks,
               const KeptYears &years, LoadedBars *loaded, std::string *report) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  if (stream == nullptr) abort();
  LoadHooks to_stream = hooks;
  to_stream.report = stream;
  bool ok = parallel ? load_bars_parallel(path, form, loaded, to_stream, years, PIECE_THREADS,
                                          ParallelLoadSettings{0, piece_bytes, false, carve_bytes_per_thread})
                     : load_bars_fast(path, form, loaded, to_stream, years);
  fclose(stream);
  report->assign(text, size);
  free(text);
  return ok;
}

// The column forms, the columns alone, with the list and with their times:
// the same reports and outcome, nothing kept after a failure, and the
// columns (and times) of the list they come with. Returns that list (or null), its reports on standard error,
// for check_load to compare with the model.
BarList *load_columns_checked(bool parallel, const char *path, const LoadHooks &hooks,
                              const KeptYears &years) {
  const char *name = parallel ? "load_bars_parallel" : "load_bars_fast";
  LoadedBars with_list, alone;
  std::string with_list_report, alone_report;
  bool ok = load_form(parallel, path, LoadForm::LIST_AND_COLUMNS, hooks, years, &with_list,
                      &with_list_report);
  bool ok_alone = load_form(parallel, path, LoadForm::COLUMNS, hooks, years, &alone,
                            &alone_report);
  if (ok != ok_alone || with_list_report != alone_report) {
    fail(name, "the columns alone load otherwise than with the list", *current_bytes);
  }
  if (alone.list != nullptr) fail(name, "a list where none was asked for", *current_bytes);
  LoadedBars timed;
  std::string timed_report;
  bool ok_timed = load_form(parallel, path, LoadForm::COLUMNS_AND_TIMES, hooks, years, &timed,
                            &timed_report);
  if (ok != ok_timed || with_list_report != timed_report) {
    fail(name, "the columns with times load otherwise than with the list", *current_bytes);
  }
  if (timed.list != nullptr) fail(name, "a list where none was asked for", *current_bytes);
  if (ok) {
    bool same = timed.columns.minute.size() == bar_count(*with_list.list);
    size_t i = 0;
    for (const Bar *bar = with_list.list->first; same && bar != nullptr; bar = bar->next, ++i) {
      same = timed.columns.minute[i] == bar_minute(*bar);
    }
    if (!same) fail(name, "times differ from the list's bars", *current_bytes);
  } else if (!timed.columns.close.empty() || !timed.columns.minute.empty()) {
    fail(name, "bars kept after a failure", *current_bytes);
  }
  fputs(with_list_report.c_str(), stderr);
  if (!ok) {
    if (with_list.list != nullptr || !with_list.columns.close.empty() ||
        !alone.columns.close.empty()) {
      fail(name, "bars kept after a failure", *current_bytes);
    }
    return nullptr;
  }
  BarColumns expected = bar_columns_from_list(*with_list.list);
  size_t count = column_bar_count(expected);
  // Empty columns may have no storage at all: memcmp takes no null pointer.
  auto same_bytes = [count](const void *a, const void *b, size_t size) {
    return count == 0 || memcmp(a, b, count * size) == 0;
  };
  for (const BarColumns *columns : {&with_list.columns, &alone.columns, &timed.columns}) {
    bool same = column_bar_count(*columns) == count && columns->open.size() == count &&
                columns->weekday.size() == count && columns->hour.size() == count &&
                same_bytes(columns->open.data(), expected.open.data(), sizeof(double)) &&
                same_bytes(columns->close.data(), expected.close.data(), sizeof(double)) &&
                same_bytes(columns->weekday.data(), expected.weekday.data(), 1) &&
                same_bytes(columns->hour.data(), expected.hour.data(), 1);
    if (!same) fail(name, "columns differ from the list's bars", *current_bytes);
  }
  return with_list.list;
}

BarList *load_columns_sequentially(const char *path, const LoadHooks &hooks,
                                   const KeptYears &years) {
  return load_columns_checked(false, path, hooks, years);
}

BarList *load_columns_in_pieces(const char *path, const LoadHooks &hooks,
                                const KeptYears &years) {
  return load_columns_checked(true, path, hooks, years);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!setup.done) set_up();
  use_zone(static_cast<int>(size % ZONE_COUNT));
  std::string bytes = file_bytes(data, size);
  write_all(setup.data_fd, bytes);
  ModelResult model = model_load(bytes, -1);
  check_load("load_bar_file", load_bar_file, HOOKS, model, bytes, -1);
  check_load("load_bar_file_fast", load_bar_file_fast, HOOKS, model, bytes, -1);
  piece_bytes = piece_bytes_for(size, bytes.size());
  carve_bytes_per_thread = size % 2 == 0 ? 0 : UINT64_MAX;
  check_load("load_bar_file_parallel", load_in_pieces, DEFAULT_LOAD_HOOKS, model, bytes, -1);
  current_bytes = &bytes;
  check_load("load_bars_fast, columns", load_columns_sequentially, DEFAULT_LOAD_HOOKS, model,
             bytes, -1);
  check_load("load_bars_parallel, columns", load_columns_in_pieces, DEFAULT_LOAD_HOOKS, model,
             bytes, -1);

  if (size % 4 == 0 && size > 0 && bytes.size() == size) {
    // The allocation of the list, or of the bar of one of the lines read.
    int failing = data[size - 1] % model.allocations;
    ModelResult failed = model_load(bytes, failing);
    check_load("load_bar_file, failing allocation", load_bar_file, HOOKS, failed, bytes,
               failing);
    check_load("load_bar_file_fast, failing allocation", load_bar_file_fast, HOOKS, failed,
               bytes, failing);
    check_load("load_bar_file_parallel, failing allocation", load_in_pieces, HOOKS, failed,
               bytes, failing);
  }
  return 0;
}
