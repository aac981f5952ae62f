#include "bars/local_time.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <thread>

namespace {

constexpr int64_t LOWEST_YEAR = 69;    // years since 1900
constexpr int64_t HIGHEST_YEAR = 139;

// The C library's conversions share one process-wide lock of their own,
// which sleeps in the kernel when contended, and threads loading a file meet
// there about every hour of bars. Conversions here go one at a time through
// a lock that spins instead, so that the library's is never contended: a
// conversion is far shorter than a sleep and a wake-up. The lock also keeps
// the anchor and the retry of convert_local_time together.
std::atomic<bool> conversion_busy{false};

class ConversionLock {
 public:
  ConversionLock() {
    for (unsigned spins = 0;; ++spins) {
      if (!conversion_busy.load(std::memory_order_relaxed) &&
          !conversion_busy.exchange(true, std::memory_order_acquire)) {
        return;
      }
      // A holder that lost its processor would keep every spinner waiting.
      if (spins >= 1000) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  ~ConversionLock() { conversion_busy.store(false, std::memory_order_release); }
  ConversionLock(const ConversionLock &) = delete;
  ConversionLock &operator=(const ConversionLock &) = delete;
};

// The C library's mktime starts its search from the offset that its previous
// call found. For a local time that a change of the zone's offset repeats or
// skips, where the search ends then depends on the line converted before.
// Converting a fixed, unambiguous time first (the start of 2000) starts the
// search from the same point every time, so that a line's instant depends on
// that line alone.
void start_search_from_anchor() {
  struct tm anchor = {};
  anchor.tm_year = 100;
  anchor.tm_mday = 1;
  mktime(&anchor);
}

// Whether the zone keeps one offset and daylight flag from a day before the
// instant to a day after it. Then no change of offset lies near enough to
// repeat or skip the local time, and mktime finds the same instant from any
// starting point.
bool offset_steady_around(time_t instant, const struct tm &local) {
  for (time_t delta : {time_t{-86400}, time_t{86400}}) {
    time_t probe_instant = instant + delta;
    struct tm probe;
    if (localtime_r(&probe_instant, &probe) == nullptr || probe.tm_gmtoff != local.tm_gmtoff ||
        probe.tm_isdst != local.tm_isdst) {
      return false;
    }
  }
  return true;
}

}  // namespace

int64_t convert_local_time(struct tm *tm) {
  int64_t month = tm->tm_mon;
  int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12);
  int64_t year = static_cast<int64_t>(tm->tm_year) + carry;
  tm->tm_mon = static_cast<int>(month - carry * 12);
  tm->tm_year = static_cast<int>(year);
  if (year < LOWEST_YEAR || year > HIGHEST_YEAR) return LOCAL_TIME_FAILED;

  struct tm normalised;
  memcpy(&normalised, tm, sizeof normalised);
  time_t instant;
  {
    // The offset mktime starts from is shared by the whole process: no other
    // thread's conversion may come between the anchor and the retry.
    ConversionLock lock;
    instant = mktime(&normalised);
    if (instant == -1 || !offset_steady_around(instant, normalised)) {
      memcpy(&normalised, tm, sizeof normalised);
      start_search_from_anchor();
      instant = mktime(&normalised);
    }
  }
  if (instant < 0 || instant > LATEST_LOCAL_INSTANT) return LOCAL_TIME_FAILED;
  memcpy(tm, &normalised, sizeof normalised);
  return instant;
}

bool convert_instant(int64_t instant, struct tm *local) {
  time_t t = static_cast<time_t>(instant);
  ConversionLock lock;
  return localtime_r(&t, local) != nullptr;
}

