#include "bars/parallel_load.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bars/bar_file.h"
#include "bars/fast_line_parser.h"
#include "bars/text_reader.h"
#include "common/worker_threads.h"

// The file is cut into pieces of piece_bytes bytes, which threads claim in
// file order, read and parse. A piece's lines run from just after the first
// LF among its bytes (the first piece's from the file's start) through the
// first LF after its bytes, or to the end of the file. The sequential reader
// starts a fresh line after every LF, so from there on its lines are cut at
// each LF and after every 79 characters counted from that start, a CR-LF pair
// read as its LF: cut the same way, a piece gives the lines the reader gives.
// Its lines end with an LF or at the end of the data, so no CR-LF pair
// straddles two pieces. Each piece is parsed with a memo of its own, which
// gives the same bars whatever the memo held before, into a list and column
// blocks of its own; these are joined in file order up to the piece where a
// 0x1A ends the data, and the first failure in file order is the one
// reported.

namespace {

// Pieces by default: a few per thread, so that a thread done early takes
// another; not so small that reads and starting threads dominate, nor so
// large that the threads' buffers grow big.
constexpr unsigned PIECES_PER_THREAD = 4;
constexpr uint64_t SMALLEST_AUTOMATIC_PIECE = 64 * 1024;
constexpr uint64_t LARGEST_AUTOMATIC_PIECE = 1024 * 1024;
// Read past a piece's own bytes at first, where its last line usually ends.
constexpr uint64_t LOOKAHEAD_BYTES = 4096;
constexpr uint64_t FURTHER_READ_BYTES = 64 * 1024;
// Fitting the threads to the file: each thread parses at least this much of
// it, or starting the thread (and its allocator arena) costs more than it
// saves.
constexpr uint64_t SMALLEST_THREAD_SHARE = 256 * 1024;
// A day of bars costs the memo a time conversion in the C library, one at a
// time, and a line that is not a day's costs it one too: a thread is worth
// starting for each line a day, as the file's first bytes show them (a week
// of hourly bars, few enough bytes for the stack); files of one line a day
// load on one thread.
constexpr unsigned DAY_LINES_PER_THREAD = 1;
constexpr size_t DAY_SAMPLE_BYTES = 8192;

enum class PieceFailure { NONE, ALLOCATION, PARSE };

struct Piece {
  BarList bars;         // when a list is wanted
  ColumnBlocks columns; // when columns are wanted
  size_t first_bar;     // where its columns go among the file's
  bool ends_data;   // a 0x1A among its lines ends the data
  PieceFailure failure;
  char failed_line[LINE_BUFFER_SIZE];
};

struct ParallelLoad {
  int fd;
  uint64_t size;
  uint64_t piece_bytes;
  size_t piece_count;
  Piece *pieces;
  KeptYears years;
  LoadForm form;
  std::atomic<size_t> next_piece{0};
  // Pieces after one that failed or ended the data matter no more.
  std::atomic<size_t> last_needed{SIZE_MAX};
  // A thread's slabs each, that the pieces' column blocks are carved from;
  // null when each block is allocated on its own.
  BlockSlabs *slabs;
  std::atomic<unsigned> next_slabs{0};
  // A read failed or the file changed: the file is loaded again sequentially.
  std::atomic<bool> load_again{false};
  std::atomic<uint64_t> bytes_done{0};
};

// The caller's progress calls; the helper threads make none.
struct ProgressCalls {
  void (*progress)(uint64_t bytes_read, uint64_t file_size);
  uint64_t reported;
};

// A thread's buffer for the bytes of the piece it works on.
struct ReadBuffer {
  unsigned char *bytes;
  uint64_t capacity;
};

// The lines of a piece, in its thread's buffer.
struct PieceText {
  const unsigned char *begin;
  const unsigned char *end;
  bool ends_data;
};

bool reserve(ReadBuffer *buffer, uint64_t capacity) {
  if (capacity <= buffer->capacity) return true;
  void *grown = realloc(buffer->bytes, capacity);
  if (grown == nullptr) return false;
  buffer->bytes = static_cast<unsigned char *>(grown);
  buffer->capacity = capacity;
  return true;
}

// Reads up to count bytes at offset into `into`, fewer only at the end of
// the file. Returns the bytes read, or -1 after a failed read.
int64_t read_at(int fd, unsigned char *into, uint64_t count, uint64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// Offset of the first LF in bytes [from, to) of buffer, or to.
uint64_t find_line_feed(const ReadBuffer &buffer, uint64_t from, uint64_t to) {
  const void *found = memchr(buffer.bytes + from, '\n', to - from);
  return found != nullptr
             ? static_cast<uint64_t>(static_cast<const unsigned char *>(found) - buffer.bytes)
             : to;
}

// Reads the lines of piece index into buffer. False after a failed read,
// when the file holds fewer bytes than it did at the start, or when the
// buffer cannot grow.
bool read_piece(const ParallelLoad &load, size_t index, ReadBuffer *buffer, PieceText *text) {
  uint64_t start = static_cast<uint64_t>(index) * load.piece_bytes;
  uint64_t own = std::min(load.size - start, load.piece_bytes);
  uint64_t wanted = own + LOOKAHEAD_BYTES;
  if (!reserve(buffer, wanted)) return false;
  int64_t got = read_at(load.fd, buffer->bytes, wanted, start);
  if (got < static_cast<int64_t>(own)) return false;
  uint64_t filled = static_cast<uint64_t>(got);

  uint64_t begin = 0;
  if (index > 0) {
    begin = find_line_feed(*buffer, 0, own) + 1;
    if (begin > own) {
      // No line starts here: the line before runs through the piece.
      *text = {buffer->bytes, buffer->bytes, false};
      return true;
    }
  }
  // The last line ends at the first LF from the next piece's start on, or
  // where the file ends.
  uint64_t end = find_line_feed(*buffer, own, filled);
  while (end == filled && filled == wanted) {
    wanted = filled + FURTHER_READ_BYTES;
    if (!reserve(buffer, wanted)) return false;
    got = read_at(load.fd, buffer->bytes + filled, wanted - filled, start + filled);
    if (got < 0) return false;
    uint64_t searched = filled;
    filled += static_cast<uint64_t>(got);
    end = find_line_feed(*buffer, searched, filled);
  }
  if (end < filled) ++end;
  const unsigned char *lines = buffer->bytes + begin;
  const void *end_of_data = memchr(lines, END_OF_DATA_BYTE, end - begin);
  *text = {lines,
           end_of_data != nullptr ? static_cast<const unsigned char *>(end_of_data)
                                  : buffer->bytes + end,
           end_of_data != nullptr};
  return true;
}

// Lines per day of bars among the lines that start in bytes, a day told by
// the text before a line's first ',' (its date); at least 1.
unsigned sampled_lines_per_day(const unsigned char *bytes, size_t size) {
  unsigned lines = 0;
  unsigned days = 0;
  const unsigned char *day = nullptr;
  size_t day_length = 0;
  const unsigned char *end = bytes + size;
  for (const unsigned char *p = bytes; p < end; ++lines) {
    const void *line_feed = memchr(p, '\n', static_cast<size_t>(end - p));
    const unsigned char *line_end =
        line_feed != nullptr ? static_cast<const unsigned char *>(line_feed) : end;
    const void *comma = memchr(p, ',', static_cast<size_t>(line_end - p));
    size_t length = static_cast<size_t>(
        (comma != nullptr ? static_cast<const unsigned char *>(comma) : line_end) - p);
    if (day == nullptr || length != day_length || memcmp(p, day, length) != 0) {
      ++days;
      day = p;
      day_length = length;
    }
    p = line_end + 1;
  }
  return days == 0 ? 1 : std::max(1u, lines / days);
}

// Copies the line at p into line as read_text_line delivers it: up to and
// including the first LF, at most LINE_BUFFER_SIZE - 1 characters, a CR-LF
// pair as its LF. end is the end of the piece's lines, where such a pair never
// begins unless the data ends there. Returns where the next line starts.
const unsigned char *cut_line(const unsigned char *p, const unsigned char *end, char *line) {
  size_t room = std::min(static_cast<size_t>(end - p), size_t{LINE_BUFFER_SIZE - 1});
  const void *line_feed = memchr(p, '\n', room);
  size_t length = line_feed != nullptr
                      ? static_cast<size_t>(static_cast<const unsigned char *>(line_feed) - p) + 1
                      : room;
  if (memchr(p, '\r', length) == nullptr) {
    memcpy(line, p, length);
    line[length] = '\0';
    return p + length;
  }
  length = 0;
  while (length < LINE_BUFFER_SIZE - 1 && p < end) {
    unsigned char c = *p++;
    if (c == '\r' && p < end && *p == '\n') c = *p++;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  return p;
}

// `slabs`: where the piece's column blocks are carved from, or null.
void parse_piece(const ParallelLoad &load, const PieceText &text, BlockSlabs *slabs,
                 Piece *piece) {
  HourMemo memo = {};
  auto parse_line = [&memo](const char *line, Bar *bar) {
    return parse_bar_line_fast(&memo, line, bar);
  };
  piece->columns.minutes = load.form == LoadForm::COLUMNS_AND_TIMES;
  piece->columns.slabs = slabs;
  KeptBars kept = {form_has_list(load.form) ? &piece->bars : nullptr,
                   form_has_columns(load.form) ? &piece->columns : nullptr};
  char line[LINE_BUFFER_SIZE];
  const unsigned char *p = text.begin;
  while (p < text.end) {
    // A plain line is read where it lies; any other, or one whose time does
    // not convert, as a line is read (and reported). Of the plain line's
    // bar, the members it does not set are the time conversion's to fill,
    // from a zero-filled time, and the list's.
    Bar plain;
    plain.next = nullptr;
    plain.time = {};
    size_t length;
    LineOutcome outcome;
    const char *at = reinterpret_cast<const char *>(p);
    if (read_plain_bar_fields(at, reinterpret_cast<const char *>(text.end), &plain, &length) &&
        convert_bar_time(&memo, &plain) == 0) {
      p += length;
      outcome = keep_parsed_bar(&plain, load.years, calloc, &kept);
    } else {
      p = cut_line(p, text.end, line);
      outcome = keep_line(line, parse_line, load.years, calloc, &kept);
    }
    if (outcome == LineOutcome::OUT_OF_MEMORY) {
      piece->failure = PieceFailure::ALLOCATION;
      return;
    }
    if (outcome == LineOutcome::UNPARSED) {
      piece->failure = PieceFailure::PARSE;
      memcpy(piece->failed_line, line, sizeof line);
      return;
    }
  }
  piece->ends_data = text.ends_data;
}

void report_progress(const ParallelLoad &load, ProgressCalls *calls) {
  uint64_t done = load.bytes_done;
  if (calls == nullptr || calls->progress == nullptr || done <= calls->reported) return;
  calls->reported = done;
  calls->progress(done, load.size);
}

void run_load_thread(ParallelLoad *load, ProgressCalls *calls) {
  ReadBuffer buffer = {nullptr, 0};
  BlockSlabs *slabs = load->slabs != nullptr ? &load->slabs[load->next_slabs++] : nullptr;
  size_t index;
  // Pieces are claimed in file order: once one lies past the last needed,
  // so do the rest.
  while (!load->load_again && (index = load->next_piece++) < load->piece_count &&
         index <= load->last_needed) {
    PieceText text;
    if (!read_piece(*load, index, &buffer, &text)) {
      load->load_again = true;
      break;
    }
    Piece &piece = load->pieces[index];
    parse_piece(*load, text, slabs, &piece);
    if (piece.failure != PieceFailure::NONE || piece.ends_data) {
      size_t last = load->last_needed;
      while (index < last && !load->last_needed.compare_exchange_weak(last, index)) {
      }
    }
    uint64_t start = static_cast<uint64_t>(index) * load->piece_bytes;
    load->bytes_done += std::min(load->size - start, load->piece_bytes);
    report_progress(*load, calls);
  }
  free(buffer.bytes);
}

// Runs the load on the calling thread, which makes the progress calls, and
// on threads - 1 helpers.
void run_load_threads(ParallelLoad *load, unsigned threads, ProgressCalls *calls) {
  run_on_threads(
      threads, [load, calls]() { run_load_thread(load, calls); },
      [load]() { run_load_thread(load, nullptr); });
  report_progress(*load, calls);
}

// Moves the column blocks of pieces [0, count) into *columns, in file order,
// on up to `threads` threads: the copy and the first touch of the columns'
// pages are shared out. Each thread takes a run of neighbouring pieces, so
// that the threads' page faults seldom meet in one page table. False, with
// nothing moved and *columns empty, when the columns cannot be had.
bool join_piece_columns(Piece *pieces, size_t count, bool minutes, unsigned threads,
                        BarColumns *columns) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    pieces[i].first_bar = total;
    total += pieces[i].columns.count;
  }
  if (!size_bar_columns(columns, total, minutes)) return false;
  size_t shares = std::clamp<size_t>(count, 1, threads);
  run_tasks_on_threads(shares, [pieces, count, columns, shares](size_t share) {
    for (size_t i = count * share / shares; i < count * (share + 1) / shares; ++i) {
      move_column_blocks(&pieces[i].columns, columns, pieces[i].first_bar);
    }
  });
  return true;
}

// Releases the load threads' slabs, and with them every carved block.
struct SlabsDeleter {
  unsigned count;
  void operator()(BlockSlabs *slabs) const {
    for (unsigned i = 0; i < count; ++i) release_block_slabs(&slabs[i]);
    free(slabs);
  }
};

// Releases the bars still held by pieces: all of them after a failure, those
// after the end of the data otherwise.
struct PiecesDeleter {
  size_t count;
  void operator()(Piece *pieces) const {
    for (size_t i = 0; i < count; ++i) {
      for (Bar *bar = pieces[i].bars.first; bar != nullptr;) {
        Bar *next = bar->next;
        free(bar);
        bar = next;
      }
      free_column_blocks(&pieces[i].columns);
    }
    free(pieces);
  }
};

enum class PieceLoad { LOADED, FAILED, LOAD_AGAIN };

// The load of the open file in pieces, its bars appended to *list and put
// into *columns (those of them not null; the columns empty); LOAD_AGAIN when
// it has to be loaded sequentially instead, with no failure reported.
PieceLoad load_pieces(FILE *file, const LoadHooks &hooks, const KeptYears &years, LoadForm form,
                      unsigned threads, const ParallelLoadSettings &settings, BarList *list,
                      BarColumns *columns, ProgressCalls *calls) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return PieceLoad::LOAD_AGAIN;
  ParallelLoad load;
  load.fd = fileno(file);
  load.size = static_cast<uint64_t>(status.st_size);
  // Some files (those of /proc) tell a size smaller than what they hold.
  unsigned char byte;
  if (read_at(load.fd, &byte, 1, load.size) != 0) return PieceLoad::LOAD_AGAIN;
  if (settings.fit_threads) {
    unsigned char sample[DAY_SAMPLE_BYTES];
    int64_t got = read_at(load.fd, sample, sizeof sample, 0);
    if (got < 0) return PieceLoad::LOAD_AGAIN;
    uint64_t by_size = std::max(load.size / SMALLEST_THREAD_SHARE, uint64_t{1});
    unsigned by_days = sampled_lines_per_day(sample, static_cast<size_t>(got)) /
                       DAY_LINES_PER_THREAD;
    threads = static_cast<unsigned>(std::clamp(std::min<uint64_t>(by_size, by_days),
                                               uint64_t{1}, uint64_t{threads}));
  }
  load.piece_bytes = settings.piece_bytes != 0
                         ? settings.piece_bytes
                         : std::clamp(load.size / (uint64_t{threads} * PIECES_PER_THREAD),
                                      SMALLEST_AUTOMATIC_PIECE, LARGEST_AUTOMATIC_PIECE);
  load.piece_count =
      static_cast<size_t>(load.size / load.piece_bytes + (load.size % load.piece_bytes != 0));
  load.years = years;
  load.form = form;
  const unsigned load_threads = static_cast<unsigned>(std::min<size_t>(threads, load.piece_count));
  // The column blocks of a large file are carved from slabs, a thread's
  // each (declared before the pieces, so that they are released after them).
  std::unique_ptr<BlockSlabs, SlabsDeleter> slabs(nullptr, SlabsDeleter{load_threads});
  if (form_has_columns(form) && load_threads > 0 &&
      load.size / load_threads >= settings.carve_bytes_per_thread) {
    slabs.reset(static_cast<BlockSlabs *>(calloc(load_threads, sizeof(BlockSlabs))));
  }
  load.slabs = slabs.get();
  std::unique_ptr<Piece, PiecesDeleter> pieces(
      static_cast<Piece *>(calloc(std::max(load.piece_count, size_t{1}), sizeof(Piece))),
      PiecesDeleter{load.piece_count});
  if (pieces == nullptr) return PieceLoad::LOAD_AGAIN;
  load.pieces = pieces.get();

  if (load.piece_count > 0) {
    run_load_threads(&load, load_threads, calls);
  }
  if (load.load_again) return PieceLoad::LOAD_AGAIN;
  size_t used = 0;   // pieces up to the one that ends the data
  while (used < load.piece_count) {
    Piece &piece = load.pieces[used++];
    if (piece.failure == PieceFailure::ALLOCATION) {
      report_out_of_memory(hooks);
      return PieceLoad::FAILED;
    }
    if (piece.failure == PieceFailure::PARSE) {
      report_parse_failure(hooks, piece.failed_line);
      return PieceLoad::FAILED;
    }
    if (list != nullptr) append_list(list, piece.bars);
    piece.bars = {};
    if (piece.ends_data) break;
  }
  if (columns != nullptr &&
      !join_piece_columns(load.pieces, used, form == LoadForm::COLUMNS_AND_TIMES, threads,
                          columns)) {
    report_out_of_memory(hooks);
    return PieceLoad::FAILED;
  }
  return PieceLoad::LOADED;
}

}  // namespace

bool load_bars_parallel(const char *path, LoadForm form, LoadedBars *loaded,
                        const LoadHooks &hooks, const KeptYears &years, unsigned threads,
                        const ParallelLoadSettings &settings) {
  // Another allocation hook may count on the order of its calls (a test's
  // hook fails the nth), which threads would not keep: it gets the
  // sequential load.
  struct stat status;
  if (hooks.allocate != calloc || stat(path, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < settings.smallest_file) {
    return load_bars_fast(path, form, loaded, hooks, years);
  }
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    report_failed_call(hooks, "fopen");
    return false;
  }
  BarList *list = nullptr;
  if (form_has_list(form)) {
    list = static_cast<BarList *>(calloc(1, sizeof(BarList)));
    if (list == nullptr) {
      report_out_of_memory(hooks);
      fclose(file);
      return false;
    }
  }
  auto release = [&]() {
    if (list != nullptr) free_bar_list(list);
  };
  ProgressCalls calls = {hooks.progress, 0};
  PieceLoad result =
      load_pieces(file, hooks, years, form, threads, settings, list,
                  form_has_columns(form) ? &loaded->columns : nullptr, &calls);
  if (result == PieceLoad::LOAD_AGAIN) {
    release();
    fclose(file);
    // The sequential load reports what it meets; having started over, it
    // makes no progress calls, whose bytes would go back.
    LoadHooks again = hooks;
    if (calls.reported > 0) again.progress = nullptr;
    return load_bars_fast(path, form, loaded, again, years);
  }
  if (result == PieceLoad::FAILED) {
    release();
    fclose(file);
    return false;
  }
  if (fclose(file) != 0) {
    report_failed_call(hooks, "fclose");
    release();
    loaded->columns = {};
    return false;
  }
  loaded->list = list;
  return true;
}

BarList *load_bar_file_parallel(const char *path, const LoadHooks &hooks, const KeptYears &years,
                                unsigned threads, const ParallelLoadSettings &settings) {
  LoadedBars loaded;
  return load_bars_parallel(path, LoadForm::LIST, &loaded, hooks, years, threads, settings)
             ? loaded.list
             : nullptr;
}
