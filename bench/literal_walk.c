/* The yardstick of the sweep's speed: a plain C program that loads a bar
 * file and walks the built-in grid's rules literally, one backtest after the
 * other, every bar of every backtest classified and looked up afresh in the
 * context tables. It prints what the tool prints on standard output for the
 * same file, byte for byte (bench/scale_bench.sh checks that), and so shows
 * what the rules cost when nothing is shared between backtests.
 *
 * It reads the plain bar lines of the shared files
 * ("YYYY.MM.DD,HH:MM,open,high,low,close,volume", no escapes) and keeps the
 * tool's rules for them: a line is read into 80 bytes as fgets reads it, the
 * date and time go through mktime in the local zone (a time it cannot convert
 * into 1970 .. 2^31 - 1 seconds fails the load), the weekday is that of the
 * UTC date, and bars outside 1999-2007, not Monday to Friday, or with a field
 * out of range are dropped. Anything else the tool reads (escapes, text-mode
 * line ends, run files, options) is not this program's business.
 *
 * Build: cc -O2 -ffp-contract=off -o literal_walk literal_walk.c -lm
 * Run:   literal_walk BARS.csv > out.txt
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The account and the reporting rules (common/account_constants.h). */
#define START_BALANCE 1000.0
#define POSITION_SIZE 1000.0
#define SPREAD 0.0002
#define MARGIN_DIVISOR 100.0
#define STOP_OUT_LEVEL 800.0
#define MIN_NET_PROFIT 10.0
#define MIN_TRADES 20u
#define MIN_CELL_COUNT 5u
#define MIN_CELL_MEAN 0.0005

#define DAYS 5
#define HOURS 24
#define CLASSES 5

struct bar {
  double open;
  double close;
  int wday;
  int hour;
};

struct cell {
  double up_sum;
  double down_sum;
  uint32_t count;
  uint32_t up_count;
  uint32_t down_count;
};

struct tables {
  struct cell by_day_hour_3[DAYS][HOURS][CLASSES][CLASSES][CLASSES];
  struct cell by_day_hour_1[DAYS][HOURS][CLASSES];
  struct cell by_hour_2[HOURS][CLASSES][CLASSES];
  struct cell by_day_2[DAYS][CLASSES][CLASSES];
  struct cell by_pattern_3[CLASSES][CLASSES][CLASSES];
};

struct params {
  double sl, tp, t_small, t_large;
  uint32_t tcto;
  double tmeo;
  uint32_t tctc;
  double tmec;
};

struct account {
  double balance, equity, min_equity, max_equity, drawdown, max_drawdown;
  double gross_profit, gross_loss;
  uint32_t trades;
};

static struct bar *bars;
static size_t bar_count;

/* Field `index` of the line cut at commas, copied into out. */
static void field(const char *line, int index, char *out, size_t size) {
  const char *start = line;
  for (int i = 0; i < index; ++i) {
    const char *comma = strchr(start, ',');
    if (comma == NULL) {
      out[0] = '\0';
      return;
    }
    start = comma + 1;
  }
  size_t length = strcspn(start, ",");
  if (length >= size) length = size - 1;
  memcpy(out, start, length);
  out[length] = '\0';
}

static int load(const char *path) {
  FILE *file = fopen(path, "r");
  if (file == NULL) {
    perror("fopen");
    return 0;
  }
  size_t capacity = 1 << 16;
  bars = malloc(capacity * sizeof *bars);
  char line[80];
  while (fgets(line, sizeof line, file) != NULL) {
    char date[80], clock[80], text[80];
    field(line, 0, date, sizeof date);
    field(line, 1, clock, sizeof clock);
    struct tm t;
    memset(&t, 0, sizeof t);
    char *dot = date;
    t.tm_year = atoi(dot) - 1900;
    dot = strchr(dot, '.');
    t.tm_mon = dot != NULL ? atoi(dot + 1) - 1 : -1;
    dot = dot != NULL ? strchr(dot + 1, '.') : NULL;
    t.tm_mday = dot != NULL ? atoi(dot + 1) : 0;
    char *colon = strchr(clock, ':');
    t.tm_hour = atoi(clock);
    t.tm_min = colon != NULL ? atoi(colon + 1) : 0;
    struct bar bar;
    field(line, 2, text, sizeof text);
    bar.open = atof(text);
    field(line, 5, text, sizeof text);
    bar.close = atof(text);
    /* Months outside 0-11 carry into the year before the year is judged. */
    int carry = t.tm_mon >= 0 ? t.tm_mon / 12 : -((11 - t.tm_mon) / 12);
    t.tm_year += carry;
    t.tm_mon -= carry * 12;
    time_t instant = -1;
    if (t.tm_year >= 69 && t.tm_year <= 139) instant = mktime(&t);
    if (instant < 0 || instant > 2147483647) {
      fprintf(stderr, "Failed to parse: %s", line);
      return 0;
    }
    struct tm utc;
    gmtime_r(&instant, &utc);
    t.tm_wday = utc.tm_wday;
    if (t.tm_year < 99 || t.tm_year > 107 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
        t.tm_mday > 31 || t.tm_wday < 1 || t.tm_wday > 5 || t.tm_hour < 0 || t.tm_hour > 23 ||
        t.tm_min < 0 || t.tm_min > 59) {
      continue;
    }
    bar.wday = t.tm_wday;
    bar.hour = t.tm_hour;
    if (bar_count == capacity) {
      capacity *= 2;
      bars = realloc(bars, capacity * sizeof *bars);
    }
    bars[bar_count++] = bar;
  }
  fclose(file);
  return 1;
}

static int classify(const struct bar *bar, const struct params *p) {
  double body = bar->close - bar->open;
  if (body > p->t_large) return 0;
  if (body > p->t_small) return 1;
  if (body < -p->t_large) return 4;
  if (body < -p->t_small) return 3;
  return 2;
}

static void cells_of(struct tables *t, int wday, int hour, int oldest, int middle, int newest,
                     struct cell *cells[5]) {
  int day = wday - 1;
  cells[0] = &t->by_day_hour_3[day][hour][oldest][middle][newest];
  cells[1] = &t->by_day_hour_1[day][hour][newest];
  cells[2] = &t->by_hour_2[hour][middle][newest];
  cells[3] = &t->by_day_2[day][middle][newest];
  cells[4] = &t->by_pattern_3[oldest][middle][newest];
}

static void build_stats(struct tables *t, const struct params *p) {
  memset(t, 0, sizeof *t);
  int current = -1, one_back = -1, two_back = -1, three_back = -1;
  for (size_t i = 0; i < bar_count; ++i) {
    three_back = two_back;
    two_back = one_back;
    one_back = current;
    current = classify(&bars[i], p);
    if (three_back == -1) continue;
    struct cell *cells[5];
    cells_of(t, bars[i].wday, bars[i].hour, three_back, two_back, one_back, cells);
    double close = bars[i].close, prev = bars[i - 1].close;
    for (int c = 0; c < 5; ++c) {
      if (close > prev) {
        cells[c]->up_sum += close - prev;
        cells[c]->up_count += 1;
      } else if (prev > close) {
        cells[c]->down_sum += prev - close;
        cells[c]->down_count += 1;
      }
      cells[c]->count += 1;
    }
  }
}

static double cell_mean(const struct cell *c) {
  return (c->up_sum - c->down_sum) / (double)c->count;
}

static unsigned truncate_share(double share) {
  if (!(share > -9.2e18 && share < 9.2e18)) return 0;
  return (unsigned)(int64_t)share;
}

static void print_notable(const struct tables *t) {
  double weighted_total = 0.0;
  uint32_t summed_count = 0;
  for (int d = 0; d < DAYS; ++d) {
    for (int h = 0; h < HOURS; ++h) {
      for (int a = 0; a < CLASSES; ++a) {
        for (int b = 0; b < CLASSES; ++b) {
          for (int c = 0; c < CLASSES; ++c) {
            const struct cell *cell = &t->by_day_hour_3[d][h][a][b][c];
            if (cell->count < MIN_CELL_COUNT) continue;
            double mean = cell_mean(cell);
            if (!(fabs(mean) >= MIN_CELL_MEAN)) continue;
            double sum = cell->up_sum + cell->down_sum;
            printf("-> %u %u %u %u %u: %u: %u%%/%u%% %u%%/%u%% %.5f \n", d + 1, h, a, b, c,
                   cell->count, truncate_share(cell->up_sum * 100.0 / sum),
                   truncate_share(cell->down_sum * 100.0 / sum),
                   cell->up_count * 100u / cell->count, cell->down_count * 100u / cell->count,
                   mean);
            weighted_total += fabs(mean) * cell->count;
            summed_count += cell->count;
          }
        }
      }
    }
  }
  if (summed_count != 0) {
    printf("=> %.4f/%u = %.5f \n", weighted_total, summed_count,
           weighted_total / (double)summed_count);
  }
}

static void book(struct account *a, double floating, double size) {
  if (floating > 0.0) {
    a->gross_profit = a->gross_profit + floating * size;
  } else {
    a->gross_loss = a->gross_loss - floating * size;
  }
}

enum { NONE, LONG, SHORT };

static void backtest(struct tables *t, const struct params *p) {
  struct account a;
  memset(&a, 0, sizeof a);
  a.balance = a.equity = a.min_equity = a.max_equity = START_BALANCE;
  int direction = NONE;
  double entry = 0.0, size = 0.0, floating = 0.0;
  int prev2 = -1, prev = -1, last = -1;
  int marked = 0, open_at_mark = 0;
  for (size_t i = 0; i < bar_count; ++i) {
    const struct bar *bar = &bars[i];
    double bid = bar->close;
    double ask = bar->close + SPREAD;
    floating = 0.0;
    double margin = 0.0;
    if (direction == LONG) {
      margin = bid * size / MARGIN_DIVISOR;
      floating = bid - entry;
    } else if (direction == SHORT) {
      margin = ask * size / MARGIN_DIVISOR;
      floating = entry - ask;
    }
    marked = 1;
    open_at_mark = direction != NONE;
    a.equity = floating * size + a.balance;
    double free_margin = a.equity - margin;
    if (a.equity > a.max_equity) a.max_equity = a.equity;
    if (a.equity < a.min_equity) a.min_equity = a.equity;
    a.drawdown = a.max_equity - a.equity;
    if (a.drawdown > a.max_drawdown) a.max_drawdown = a.drawdown;
    if (free_margin < STOP_OUT_LEVEL) break;

    prev2 = prev;
    prev = last;
    last = classify(bar, p);
    if (prev2 == -1) continue;
    struct cell *cells[5];
    cells_of(t, bar->wday, bar->hour, prev2, prev, last, cells);
    const struct cell *signal = NULL;
    for (int c = 0; c < 5 && signal == NULL; ++c) {
      if (cells[c]->count >= p->tctc) signal = cells[c];
    }
    if (signal == NULL) continue;
    double mean = cell_mean(signal);

    int exit = (direction == LONG && mean < p->tmec) || (direction == SHORT && mean > -p->tmec) ||
               floating <= -p->sl || floating >= p->tp;
    if (exit) {
      a.balance = a.equity;
      if (direction != NONE) open_at_mark = 0;
      direction = NONE;
      book(&a, floating, size);
    }
    if (direction == NONE) {
      int three_equal = last == prev && prev == prev2;
      if (!three_equal && signal->count >= p->tcto && fabs(mean) >= p->tmeo) {
        if (mean > 0.0) {
          direction = LONG;
          entry = ask;
        } else {
          direction = SHORT;
          entry = bid;
        }
        size = POSITION_SIZE;
        a.trades += 1;
      }
    }
  }
  if (marked) {
    a.balance = a.equity;
    if (open_at_mark) book(&a, floating, size);
  }

  double net = a.gross_profit - a.gross_loss;
  if (!(net >= MIN_NET_PROFIT && net > a.max_drawdown && a.trades >= MIN_TRADES)) return;
  printf("balance = %.2f (min %.2f, max %.2f); drawdown = %.2f; trades = %u gross p/l = "
         "%.2f/%.2f; profit factor = %.2f; expected payoff = %.2f ",
         a.balance, a.min_equity, a.max_equity, a.max_drawdown, a.trades, a.gross_profit,
         a.gross_loss, a.gross_profit / a.gross_loss, net / (double)a.trades);
  if (a.balance - START_BALANCE > 1.0) {
    printf("SL=%.4f TP=%.4f T=%.4f/%.4f TCTO=%u TMEO=%.4f TCTC=%u TMEC=%.4f\n", p->sl, p->tp,
           p->t_small, p->t_large, p->tcto, p->tmeo, p->tctc, p->tmec);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: literal_walk BARS.csv\n");
    return 2;
  }
  if (!load(argv[1])) return 1;
  static struct tables t;
  struct params p;
  /* The built-in grid (sweep/sweep_grid.h), its loops on the fields. */
  for (p.t_small = 0.0002; p.t_small <= 0.0019001; p.t_small += 0.0003) {
    for (p.t_large = p.t_small + 0.001; p.t_large <= 0.0099001; p.t_large += 0.001) {
      build_stats(&t, &p);
      print_notable(&t);
      for (p.sl = 0.1; p.sl <= 0.1000001; p.sl += 0.0005) {
        for (p.tp = 0.1; p.tp <= 0.1000001; p.tp += 0.0005) {
          for (p.tcto = 3; p.tcto <= 3; p.tcto += 1) {
            for (p.tmeo = 0.0003; p.tmeo <= 0.0100001; p.tmeo += 0.0005) {
              for (p.tctc = 3; p.tctc <= 3; p.tctc += 1) {
                for (p.tmec = -0.0047; p.tmec <= 0.0030001; p.tmec += 0.0005) backtest(&t, &p);
              }
            }
          }
        }
      }
    }
  }
  return 0;
}
