// Writes a deterministic, realistic-looking bar file to standard output.
//
//   make_example_bars [--start YYYY.MM.DD] [--days N] [--minutes M]
//                     [--price P] [--decimals D] [--seed S]
//
// Prices follow a random walk with slowly changing volatility around a
// major currency pair's level; Saturdays and Sundays have no bars. The same
// arguments always give the same file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// days counts calendar days, weekends included, and minutes is the length of one bar.
struct Options {
  int year = 2006, month = 1, day = 2;
  int days = 120;
  int minutes = 60;
  double price = 1.2000;
  int decimals = 4;
  uint64_t seed = 1;
};

// The state advances by an odd constant, so it passes through all 64-bit values before repeating
// and any seed works, 0 included.
uint64_t next_random(uint64_t *state) {  // splitmix64
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, giving a value in
// [0, 1).
double uniform(uint64_t *state) { return (next_random(state) >> 11) * (1.0 / 9007199254740992.0); }

// Box-Muller transform: two uniform draws make one standard normal value. The floor on u keeps log
// away from zero.
double normal(uint64_t *state) {
  double u = uniform(state), v = uniform(state);
  if (u < 1e-300) u = 1e-300;
  return sqrt(-2.0 * log(u)) * cos(6.283185307179586 * v);
}

bool parse_options(int argc, char **argv, Options *options) {
  for (int i = 1; i < argc; ++i) {
    // Options come in pairs, so a flag without a value ends in the usage message; the extra ++i
    // below steps over the value.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    if (strcmp(argv[i], "--start") == 0) {
      if (sscanf(value, "%d.%d.%d", &options->year, &options->month, &options->day) != 3)
        return false;
    } else if (strcmp(argv[i], "--days") == 0) {
      options->days = atoi(value);
    } else if (strcmp(argv[i], "--minutes") == 0) {
      options->minutes = atoi(value);
    } else if (strcmp(argv[i], "--price") == 0) {
      options->price = atof(value);
    } else if (strcmp(argv[i], "--decimals") == 0) {
      options->decimals = atoi(value);
    } else if (strcmp(argv[i], "--seed") == 0) {
      options->seed = strtoull(value, nullptr, 10);
    } else {
      return false;
    }
    ++i;
  }
  // Text that atoi or atof cannot read becomes 0, which these bounds refuse.
  return options->days > 0 && options->minutes > 0 && options->minutes <= 1440 &&
         options->decimals >= 1 && options->decimals <= 6 && options->price > 0.0;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    fprintf(stderr,
            "usage: make_example_bars [--start YYYY.MM.DD] [--days N] [--minutes M] "
            "[--price P] [--decimals D] [--seed S]\n");
    return 2;
  }
  uint64_t state = options.seed;
  double tick = pow(10.0, -options.decimals);
  double price = options.price;
  // A random walk spreads with the square root of time: the defaults give 0.00072, and 15-minute
  // bars half that.
  double volatility = 0.0006 * sqrt(options.minutes / 60.0) * options.price;
  struct tm start = {};
  start.tm_year = options.year - 1900;
  start.tm_mon = options.month - 1;
  start.tm_mday = options.day;
  // timegm and gmtime_r both work in UTC, so the local zone has no effect. timegm also normalizes
  // dates: 2006.02.30 becomes 2 March.
  time_t first = timegm(&start);

  static char buffer[1 << 16];
  // Must come before any output, and the buffer is static because stdout still uses it when
  // flushed at exit.
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  // The cast makes the product 64-bit. By default 120 * 1440 / 60 gives 2880 steps, weekends
  // included.
  for (int64_t step = 0; step < static_cast<int64_t>(options.days) * 1440 / options.minutes; ++step) {
    time_t when = first + step * options.minutes * 60;
    struct tm t;
    gmtime_r(&when, &t);
    // Skipped before any draw, so Monday opens at Friday's close.
    if (t.tm_wday == 0 || t.tm_wday == 6) continue;
    // Volatility drifts, and is higher in the European and American sessions.
    volatility *= exp(0.05 * normal(&state) * sqrt(options.minutes / 60.0));
    double base = 0.0006 * sqrt(options.minutes / 60.0) * options.price;
    // The bounds stop the drift from dying out or exploding; by default they are 0.000288 and
    // 0.00216.
    if (volatility < 0.4 * base) volatility = 0.4 * base;
    if (volatility > 3.0 * base) volatility = 3.0 * base;
    double session = (t.tm_hour >= 7 && t.tm_hour < 17) ? 1.3 : 0.7;
    double open = price;
    // The order of the draws from here to volume is part of the output: changing it changes the
    // file for a given seed.
    double close = open + volatility * session * normal(&state);
    double high = fmax(open, close) + fabs(volatility * 0.5 * normal(&state));
    double low = fmin(open, close) - fabs(volatility * 0.5 * normal(&state));
    // Carried on unrounded, so rounding errors don't build up, and the next open prints the same
    // as this close.
    price = close;
    auto round_tick = [&](double x) { return floor(x / tick + 0.5) * tick; };
    // A draw of 0.5 gives 280 in the busy hours and 160 outside them.
    int volume = 20 + static_cast<int>(uniform(&state) * 400.0 * session);
    printf("%04d.%02d.%02d,%02d:%02d,%.*f,%.*f,%.*f,%.*f,%d\n", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, options.decimals, round_tick(open), options.decimals,
           round_tick(high), options.decimals, round_tick(low), options.decimals,
           round_tick(close), volume);
  }
  return 0;
}
