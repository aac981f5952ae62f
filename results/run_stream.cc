/*
 * Turns the calls a shard's sweep makes into bytes, and the bytes of all shards back into the
 * calls of one whole sweep. On the writing side begin_run_stream lays down the header, and then
 * the consumer from run_stream_writer appends tagged records to the same RunStreamWriter until the
 * end mark. On the reading side index_stream walks a stream once, checks its structure against the
 * grid and keeps pointers into its bytes; merge_streams then follows those pointers without
 * further bounds checks, so a stream must be indexed first and its bytes must outlive the merge.
 * Walk-forward results use a second, simpler framing built on the same helpers.
 */
#include "results/run_stream.h"

#include <cstring>
#include <functional>

#include "results/result_bytes.h"
#include "results/runs_db.h"
#include "sweep/shards.h"

namespace {

// The stream's first bytes, then a word that a reader of another byte order
// reads differently: numbers are in the writer's own order and layout.
constexpr char MAGIC[8] = {'P', 'S', 'W', 'R', 'U', 'N', 'S', '1'};
// In memory on a little-endian machine this is 08 07 ... 01; a big-endian reader of those bytes
// gets 0x0807060504030201 and refuses the stream in read_header.
constexpr uint64_t ORDER_WORD = 0x0102030405060708;

constexpr char PAIR_TAG = 'P';
constexpr char RUN_TAG = 'R';
constexpr char END_TAG = 'E';

// A run: index, the account's 8 doubles, trades, flags, then with paths the
// path's block equities and return sums.
constexpr size_t ACCOUNT_DOUBLES = 8;
// 8 + 64 + 4 + 1 = 77 bytes. The tag byte before the run is not counted, so code that steps from
// record to record adds 1.
constexpr size_t RUN_BYTES = 8 + ACCOUNT_DOUBLES * 8 + 4 + 1;
constexpr size_t PATH_BYTES = sizeof(RunPath);
// A path is copied as one block of memory, so RunPath must be plain doubles without padding. A
// field added to it stops the build here until the format has been looked at.
static_assert(sizeof(RunPath) == (PATH_BLOCKS + 4) * sizeof(double));

// Bits of the one flags byte that ends a run's fixed part: a run that is both reported and stopped
// out holds 3.
constexpr unsigned char REPORTED = 1;
constexpr unsigned char STOPPED_OUT = 2;

// Copies the value's bytes as they lie in memory, so T must be trivially copyable and Reader::raw
// must be called with the same T. Sizes are cast to uint64_t before they come here to fix their
// width.
template <typename T>
void append_raw(std::string *out, const T &value) {
  out->append(reinterpret_cast<const char *>(&value), sizeof value);
}

// The length goes first because the text may hold any byte and has no terminator. It is a 32-bit
// number, so a text must be shorter than 4 GiB.
void append_text(std::string *out, const std::string &text) {
  append_varint(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// --- Writing ----------------------------------------------------------------

void write_pair(void *context, const SweepPair &pair) {
  auto *writer = static_cast<RunStreamWriter *>(context);
  // Encoded apart from the stream because its size has to be written before it. The size lets
  // index_stream take the block whole before it decodes it.
  std::string notable;
  append_notable_bytes(&notable, pair.notable);
  writer->bytes.push_back(PAIR_TAG);
  append_raw(&writer->bytes, pair.index);
  append_raw(&writer->bytes, pair.t_small);
  append_raw(&writer->bytes, pair.t_large);
  append_raw(&writer->bytes, static_cast<uint64_t>(notable.size()));
  writer->bytes.append(notable);
}

void write_run(void *context, const SweepRun &run) {
  auto *writer = static_cast<RunStreamWriter *>(context);
  // The run is dropped rather than written short, since every run record of a stream has the same
  // size. The flag stays set, and write_end then withholds the end mark.
  if (writer->with_paths && run.path == nullptr) {
    writer->missing_path = true;
    return;
  }
  const Account &a = *run.account;
  // This order is the format: replay_run assigns the same positions back to the fields by number,
  // so the two lists must change together.
  const double doubles[ACCOUNT_DOUBLES] = {a.balance,      a.equity,      a.min_equity,
                                           a.max_equity,   a.drawdown,    a.max_drawdown,
                                           a.gross_profit, a.gross_loss};
  // Sized for the larger kind of record; without paths only the first 1 + 77 bytes are filled and
  // appended.
  char record[1 + RUN_BYTES + PATH_BYTES];
  char *at = record;
  *at++ = RUN_TAG;
  // The fields start one byte into the buffer, after the tag, and so are not aligned: memcpy is
  // needed, not a store through a cast pointer.
  memcpy(at, &run.index, 8);
  memcpy(at + 8, doubles, sizeof doubles);
  memcpy(at + 8 + sizeof doubles, &a.trades, 4);
  // Offset 8 + 64 + 4 = 76, the last of the 77 bytes.
  at[8 + sizeof doubles + 4] = static_cast<char>((run.reported ? REPORTED : 0) |
                                                 (a.stopped_out ? STOPPED_OUT : 0));
  at += RUN_BYTES;
  if (writer->with_paths) {
    memcpy(at, run.path, PATH_BYTES);
    at += PATH_BYTES;
  }
  writer->bytes.append(record, static_cast<size_t>(at - record));
}

void write_end(void *context) {
  auto *writer = static_cast<RunStreamWriter *>(context);
  if (writer->missing_path) return;   // left without its end mark: refused whole
  writer->bytes.push_back(END_TAG);
  writer->ended = true;
}

// --- Reading ----------------------------------------------------------------

struct Reader {
  const unsigned char *at;
  const unsigned char *end;
  // Once false it stays false: take then gives null and raw gives a zero value. A caller can
  // therefore read several fields in a row and check ok once, before it uses them.
  bool ok = true;

  const unsigned char *take(size_t size) {
    // Compares the size with the bytes left instead of moving the pointer first, so a huge size
    // from damaged bytes cannot carry it past the end.
    if (!ok || static_cast<size_t>(end - at) < size) {
      ok = false;
      return nullptr;
    }
    const unsigned char *taken = at;
    at += size;
    return taken;
  }
  template <typename T>
  T raw() {
    T value{};
    if (const unsigned char *bytes = take(sizeof value)) memcpy(&value, bytes, sizeof value);
    return value;
  }
  uint32_t varint() {
    uint32_t value = 0;
    // The && keeps read_varint from running after an earlier failure, and the value then stays 0.
    ok = ok && read_varint(&at, end, &value);
    return value;
  }
  std::string text() {
    uint32_t size = varint();
    const unsigned char *bytes = take(size);
    // An empty string comes back both for an empty text and for a failed read; only ok tells them
    // apart.
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(bytes), size);
  }
};

// A pair as a stream holds it, and where its runs begin.
struct StreamPair {
  uint64_t index;
  std::vector<NotableContext> notable;
  // Points into the stream's bytes, at the tag of the pair's first run. The runs are not copied,
  // so the bytes must stay in place as long as this is used.
  const unsigned char *runs;
  uint64_t run_count;
};

struct Stream {
  uint32_t shard;
  bool with_paths;
  // Bytes of one run record, tag included. It is kept per stream because streams with and without
  // paths can be merged together when the paths are not wanted.
  size_t run_size;
  std::vector<StreamPair> pairs;
};

std::string shard_name(uint32_t shard, uint32_t count) {
  return "the results of shard " + std::to_string(shard) + " of " + std::to_string(count);
}

// Reads the fields in exactly the order begin_run_stream writes them; a change to one needs the
// same change in the other.
bool read_header(Reader *in, SweepIdentity *identity, uint32_t *shard, bool *with_paths) {
  const unsigned char *magic = in->take(sizeof MAGIC);
  if (magic == nullptr || memcmp(magic, MAGIC, sizeof MAGIC) != 0) return false;
  if (in->raw<uint64_t>() != ORDER_WORD) return false;
  identity->version = in->text();
  identity->time_zone = in->text();
  identity->settings = in->text();
  identity->walk_forward = in->text();
  uint32_t files = in->varint();
  // The count may come from damaged bytes and be as high as 4294967295; testing ok ends the loop
  // at the first file that cannot be read.
  for (uint32_t i = 0; in->ok && i < files; ++i) {
    InputFile file;
    file.name = in->text();
    file.size = in->raw<uint64_t>();
    file.sha256 = in->text();
    identity->files.push_back(file);
  }
  identity->runs = in->raw<uint64_t>();
  identity->pairs = in->raw<uint64_t>();
  identity->shard_count = in->varint();
  *shard = in->varint();
  *with_paths = in->raw<unsigned char>() != 0;
  return in->ok;
}

// Reads a stream's header and lists its pairs, checking that they and their
// runs are exactly its shard's.
bool index_stream(std::string_view bytes, const SweepIdentity &expected,
                  const GridValues &values, Stream *stream, std::string *error) {
  Reader in = {reinterpret_cast<const unsigned char *>(bytes.data()),
               reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()};
  SweepIdentity identity;
  if (!read_header(&in, &identity, &stream->shard, &stream->with_paths)) {
    *error = "shard results of another version of the tool, or damaged";
    return false;
  }
  std::string difference = identity_difference(expected, identity);
  // The bound on the shard matters beyond the message: index_shards uses the number as an index
  // into arrays of shard_count entries.
  if (!difference.empty() || stream->shard >= identity.shard_count) {
    *error = "shard results not of this sweep: " +
             (difference.empty() ? "no shard " + std::to_string(stream->shard) : difference);
    return false;
  }
  const uint32_t count = identity.shard_count;
  const Shard shard = {stream->shard, count};
  const std::string name = shard_name(stream->shard, count);
  // 1 + 77 = 78 bytes without paths, plus PATH_BYTES with them.
  stream->run_size = 1 + RUN_BYTES + (stream->with_paths ? PATH_BYTES : 0);
  const uint64_t pairs = values.t_small.size();
  const uint64_t points = values.points_per_pair;
  auto damaged = [&](const std::string &what) {
    *error = name + ": damaged: " + what;
    return false;
  };
  // The lowest pair not yet accounted for. It is moved past the pairs that other shards sweep and
  // then must equal the pair read, so a missing, repeated or misplaced pair shows up as a
  // mismatch.
  uint64_t next_pair = 0;
  for (;;) {
    const unsigned char *tag = in.take(1);
    if (tag == nullptr) return damaged("cut short");
    if (*tag == END_TAG) break;
    if (*tag != PAIR_TAG) return damaged("a record of no known kind");
    StreamPair pair;
    pair.index = in.raw<uint64_t>();
    double t_small = in.raw<double>();
    double t_large = in.raw<double>();
    uint64_t notable_size = in.raw<uint64_t>();
    const unsigned char *notable = in.take(notable_size);
    // One check covers the five reads above, and it must come before the notable bytes are used,
    // as they are null after a failure.
    if (!in.ok) return damaged("cut short");
    if (!notable_of_bytes(notable, notable_size, &pair.notable)) {
      return damaged("the notable contexts of pair " + std::to_string(pair.index));
    }
    while (next_pair < pairs && !shard_sweeps_pair(next_pair, pairs, points, shard)) ++next_pair;
    // Past this check pair.index is below the number of pairs, which the threshold lookups below
    // rely on.
    if (next_pair >= pairs || pair.index != next_pair) {
      *error = name + ": pair " + std::to_string(pair.index) + " is not the shard's next (" +
               (next_pair < pairs ? "pair " + std::to_string(next_pair) : "none") + ")";
      return false;
    }
    ++next_pair;
    // The merge hands on the grid's thresholds and not the stream's, so they have to be the same
    // to the bit.
    if (!same_bits(t_small, values.t_small[pair.index]) ||
        !same_bits(t_large, values.t_large[pair.index])) {
      *error = name + ": the thresholds of pair " + std::to_string(pair.index) +
               " are not the grid's";
      return false;
    }
    // The points of the pair that this shard holds: count of them, beginning at first and stride
    // apart.
    ShardPoints held = shard_points(pair.index, pairs, points, shard);
    pair.runs = in.at;
    pair.run_count = held.count;
    for (uint64_t k = 0; k < held.count; ++k) {
      const unsigned char *run = in.take(stream->run_size);
      if (run == nullptr) return damaged("cut short");
      uint64_t index;
      memcpy(&index, run + 1, 8);
      // With 100 points a pair, pair 2, first 1 and stride 3, the runs wanted are 201, 204, 207
      // and so on.
      uint64_t want = pair.index * points + held.first + k * held.stride;
      // A record of another kind is reported as a missing run too, for instance the next pair's
      // tag coming too early.
      if (run[0] != RUN_TAG || index != want) {
        *error = name + ": pair " + std::to_string(pair.index) + "'s run " +
                 std::to_string(want) + " is missing";
        return false;
      }
    }
    stream->pairs.push_back(std::move(pair));
  }
  while (next_pair < pairs && !shard_sweeps_pair(next_pair, pairs, points, shard)) ++next_pair;
  // The end mark came while the shard still had a pair to give.
  if (next_pair < pairs) {
    *error = name + ": pair " + std::to_string(next_pair) + " is missing";
    return false;
  }
  if (in.at != in.end) return damaged("bytes after its end");
  return true;
}

// Hands a run record to the consumers.
void replay_run(const unsigned char *record, const GridValues &values, uint64_t pair,
                bool with_paths, std::span<const SweepConsumer> consumers) {
  // No bounds are checked here: index_stream has already taken the whole record, and the tag is
  // skipped.
  const unsigned char *at = record + 1;
  uint64_t index;
  memcpy(&index, at, 8);
  double doubles[ACCOUNT_DOUBLES];
  memcpy(doubles, at + 8, sizeof doubles);
  Account account;
  account.balance = doubles[0];
  account.equity = doubles[1];
  account.min_equity = doubles[2];
  account.max_equity = doubles[3];
  account.drawdown = doubles[4];
  account.max_drawdown = doubles[5];
  account.gross_profit = doubles[6];
  account.gross_loss = doubles[7];
  memcpy(&account.trades, at + 8 + sizeof doubles, 4);
  unsigned char flags = at[8 + sizeof doubles + 4];
  account.stopped_out = (flags & STOPPED_OUT) != 0;
  // The copy gives the path the alignment that the record lacks. Without paths it stays unset and
  // the consumers get a null pointer instead.
  RunPath path;
  if (with_paths) memcpy(&path, at + RUN_BYTES, PATH_BYTES);
  // Parameters are not in the record but computed again from the grid. With 100 points a pair, run
  // 207 of pair 2 is point 207 - 200 = 7.
  StrategyParams params = grid_point(values, pair, index - pair * values.points_per_pair);
  // It points to locals of this call, so a consumer must copy what it wants to keep after end_run
  // returns.
  SweepRun run = {index, &params, &account, (flags & REPORTED) != 0,
                  with_paths ? &path : nullptr};
  for (const SweepConsumer &c : consumers) c.end_run(c.context, run);
}

// Reads a stream (index_stream) and checks that it holds the paths when
// they are wanted.
bool check_stream(std::string_view bytes, const SweepIdentity &expected, const GridValues &values,
                  bool with_paths, Stream *stream, std::string *error) {
  if (!index_stream(bytes, expected, values, stream, error)) return false;
  // The reverse is allowed: a stream with paths serves a merge that does not want them, as its
  // run_size steps over them.
  if (with_paths && !stream->with_paths) {
    *error = shard_name(stream->shard, expected.shard_count) +
             " were recorded without the runs' paths";
    return false;
  }
  return true;
}

// Hands the shards' pairs and runs to the consumers in sweep order, each
// shard's stream from stream_of when a pair first needs it (null: the
// merge stops with its *error). Each stream holds exactly its own shard's
// pairs and runs, so together they hold every run once.
bool merge_streams(uint32_t count,
                   const std::function<const Stream *(uint32_t shard, std::string *error)> &stream_of,
                   const GridValues &values, bool with_paths,
                   std::span<const SweepConsumer> consumers, std::string *error) {
  // A stream's place within the current pair: its next record and how many of the pair's runs are
  // left.
  struct Holder {
    const Stream *stream;
    const unsigned char *next;
    uint64_t left;
  };
  // For each shard, the position of its next pair in its stream. It needs no bounds check, since
  // index_stream found there exactly the pairs that shard_sweeps_pair gives the shard, in
  // ascending order.
  std::vector<size_t> cursor(count, 0);
  std::vector<Holder> holders;
  const uint64_t pairs = values.t_small.size();
  const uint64_t points = values.points_per_pair;
  for (uint64_t p = 0; p < pairs; ++p) {
    holders.clear();
    const StreamPair *first = nullptr;
    for (uint32_t shard = 0; shard < count; ++shard) {
      if (!shard_sweeps_pair(p, pairs, points, Shard{shard, count})) continue;
      const Stream *stream = stream_of(shard, error);
      if (stream == nullptr) return false;
      const StreamPair &held = stream->pairs[cursor[shard]++];
      // Each shard that sweeps a part of the pair has recorded its notable contexts; the first
      // one's are handed on.
      if (first == nullptr) first = &held;
      if (held.run_count > 0) holders.push_back({stream, held.runs, held.run_count});
    }
    SweepPair pair = {p, values.t_small[p], values.t_large[p], {}, ""};
    if (first != nullptr) pair.notable = first->notable;
    append_notable_text(&pair.notable_text, pair.notable);
    for (const SweepConsumer &c : consumers) c.begin_pair(c.context, pair);
    // The break below skips the step of h, so h stays on the holder that gave the last run. With
    // three holders in turn, run 1 first tries holder 0, whose next is run 3, and then finds it in
    // holder 1. A pair without holders never enters the inner loop, so there is no remainder by
    // zero.
    size_t h = 0;
    for (uint64_t run = p * points; run < (p + 1) * points; ++run) {
      // Shards interleave a pair's runs in turn: the next holder is most
      // often the one after the last.
      for (size_t tried = 0; tried < holders.size(); ++tried, h = (h + 1) % holders.size()) {
        Holder &holder = holders[h];
        uint64_t index;
        // A finished holder's next points past its last run of this pair, at bytes that are no run
        // of it, so it must not be read.
        if (holder.left == 0) continue;
        memcpy(&index, holder.next + 1, 8);
        if (index != run) continue;
        replay_run(holder.next, values, p, with_paths, consumers);
        holder.next += holder.stream->run_size;
        --holder.left;
        break;
      }
    }
  }
  // A shard that holds no run is checked too.
  for (uint32_t shard = 0; shard < count; ++shard) {
    if (stream_of(shard, error) == nullptr) return false;
  }
  // Reached only when every shard's stream has been accepted, so a consumer that gets end_sweep
  // has had the whole sweep.
  for (const SweepConsumer &c : consumers) c.end_sweep(c.context);
  return true;
}

}  // namespace

void begin_run_stream(RunStreamWriter *writer, const SweepIdentity &identity, uint32_t shard,
                      bool with_paths) {
  std::string &out = writer->bytes;
  // Assigns rather than appends, so a writer that was used before starts afresh. The three fields
  // set at the end are reset for the same reason.
  out.assign(MAGIC, sizeof MAGIC);
  append_raw(&out, ORDER_WORD);
  append_text(&out, identity.version);
  append_text(&out, identity.time_zone);
  append_text(&out, identity.settings);
  append_text(&out, identity.walk_forward);
  append_varint(&out, static_cast<uint32_t>(identity.files.size()));
  for (const InputFile &file : identity.files) {
    append_text(&out, file.name);
    append_raw(&out, file.size);
    append_text(&out, file.sha256);
  }
  append_raw(&out, identity.runs);
  append_raw(&out, identity.pairs);
  append_varint(&out, identity.shard_count);
  append_varint(&out, shard);
  out.push_back(with_paths ? 1 : 0);
  writer->with_paths = with_paths;
  writer->ended = false;
  writer->missing_path = false;
}

// The consumer keeps only a pointer to the writer, which must outlive the sweep and must have been
// through begin_run_stream first, or the records have no header.
SweepConsumer run_stream_writer(RunStreamWriter *writer) {
  return {writer, write_pair, write_run, write_end};
}

namespace {

// Reads every stream (check_stream) into *by_shard, by its shard, checking
// that each shard's is given once.
bool index_shards(const std::vector<std::string_view> &streams, const SweepIdentity &expected,
                  const GridValues &values, bool with_paths, std::vector<Stream> *by_shard,
                  std::string *error) {
  const uint32_t count = expected.shard_count;
  // Placed by the shard number in each header, so the streams may be given in any order.
  by_shard->assign(count, Stream());
  std::vector<bool> given(count, false);
  for (std::string_view bytes : streams) {
    Stream stream;
    if (!check_stream(bytes, expected, values, with_paths, &stream, error)) return false;
    if (given[stream.shard]) {
      *error = shard_name(stream.shard, count) + " are given twice";
      return false;
    }
    given[stream.shard] = true;
    (*by_shard)[stream.shard] = std::move(stream);
  }
  for (uint32_t shard = 0; shard < count; ++shard) {
    if (!given[shard]) {
      *error = shard_name(shard, count) + " are missing";
      return false;
    }
  }
  return true;
}

}  // namespace

bool replay_run_streams(const std::vector<std::string_view> &streams,
                        const SweepIdentity &expected, const GridValues &values, bool with_paths,
                        std::span<const SweepConsumer> consumers, std::string *error) {
  std::vector<Stream> by_shard;
  // All streams are checked before the merge makes its first call, so a refusal leaves the
  // consumers untouched.
  if (!index_shards(streams, expected, values, with_paths, &by_shard, error)) return false;
  return merge_streams(
      expected.shard_count, [&](uint32_t shard, std::string *) { return &by_shard[shard]; },
      values, with_paths, consumers, error);
}

bool check_run_streams(const std::vector<std::string_view> &streams,
                       const SweepIdentity &expected, const GridValues &values, bool with_paths,
                       std::string *error) {
  std::vector<Stream> by_shard;
  return index_shards(streams, expected, values, with_paths, &by_shard, error);
}

bool replay_arriving_run_streams(const std::function<bool(uint32_t shard,
                                                          std::string_view *bytes)> &arrival,
                                 const SweepIdentity &expected, const GridValues &values,
                                 bool with_paths, std::span<const SweepConsumer> consumers,
                                 std::string *error) {
  const uint32_t count = expected.shard_count;
  // Sized once and never grown: the merge holds pointers to its elements while further streams
  // arrive.
  std::vector<Stream> by_shard(count);
  std::vector<bool> checked(count, false);
  auto stream_of = [&](uint32_t shard, std::string *failure) -> const Stream * {
    // The merge asks again for every pair the shard sweeps; only the first time waits for the
    // arrival and indexes the bytes.
    if (checked[shard]) return &by_shard[shard];
    std::string_view bytes;
    if (!arrival(shard, &bytes)) {
      *failure = shard_name(shard, count) + " did not come";
      return nullptr;
    }
    Stream &stream = by_shard[shard];
    if (!check_stream(bytes, expected, values, with_paths, &stream, failure)) return nullptr;
    // A sound stream of the right sweep can still be another shard's. Merged under this number,
    // its pairs and runs would not be the ones the merge expects.
    if (stream.shard != shard) {
      *failure = shard_name(shard, count) + " are " + shard_name(stream.shard, count);
      return nullptr;
    }
    checked[shard] = true;
    return &stream;
  };
  return merge_streams(count, stream_of, values, with_paths, consumers, error);
}

// --- Walk-forward shards --------------------------------------------------------

namespace {

// Differs from MAGIC from the fourth byte on, so neither reader accepts the other's bytes.
constexpr char WALK_MAGIC[8] = {'P', 'S', 'W', 'W', 'A', 'L', 'K', '1'};

}  // namespace

void begin_walk_stream(std::string *bytes) {
  bytes->assign(WALK_MAGIC, sizeof WALK_MAGIC);
  append_raw(bytes, ORDER_WORD);
}

void append_walk_window(std::string *bytes, bool found, uint64_t run, double net_profit,
                        const std::string &stream) {
  // 1 + 8 + 8 + 8 = 25 bytes and then the stream. The run and the profit are written even when
  // none was found, so the layout does not depend on found.
  bytes->push_back(found ? 1 : 0);
  append_raw(bytes, run);
  append_raw(bytes, net_profit);
  append_raw(bytes, static_cast<uint64_t>(stream.size()));
  bytes->append(stream);
}

bool read_walk_stream(std::string_view bytes, std::vector<WalkWindowStream> *windows,
                      std::string *error) {
  Reader in = {reinterpret_cast<const unsigned char *>(bytes.data()),
               reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()};
  // On failure it may still hold the windows read before the cut, so the caller must go by the
  // return value.
  windows->clear();
  const unsigned char *magic = in.take(sizeof WALK_MAGIC);
  if (magic == nullptr || memcmp(magic, WALK_MAGIC, sizeof WALK_MAGIC) != 0 ||
      in.raw<uint64_t>() != ORDER_WORD) {
    *error = "damaged: not a walk-forward shard's results";
    return false;
  }
  // There is no count of windows: they follow one another to the end of the bytes, and none at all
  // is a valid result.
  while (in.ok && in.at < in.end) {
    WalkWindowStream window;
    window.found = in.raw<unsigned char>() != 0;
    window.run = in.raw<uint64_t>();
    window.net_profit = in.raw<double>();
    uint64_t size = in.raw<uint64_t>();
    const unsigned char *stream = in.take(size);
    // A failed take has cleared ok, so leaving the loop leads to the "cut short" error below.
    if (stream == nullptr) break;
    window.stream = std::string_view(reinterpret_cast<const char *>(stream), size);
    windows->push_back(window);
  }
  if (!in.ok) {
    *error = "damaged: cut short";
    return false;
  }
  return true;
}

