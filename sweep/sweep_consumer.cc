#include "sweep/sweep_consumer.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "common/text_format.h"

double sweep_result(const SweepRun &run) { return run.reported ? run.account->balance : 0.0; }

bool sweep_result_printed(double result, const AccountConstants &constants) {
  return result - constants.start_balance > 1.0;
}

namespace {

// Appends "%.4f" of value, from the cache when it holds the value's bits.
void append_real(std::string *out, double value, ParamLineCache::Real *real) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  if (real != nullptr && real->filled && real->bits == bits) {
    out->append(real->text, real->length);
    return;
  }
  char text[400];   // the longest "%.4f" of a double is 315 characters
  int length = snprintf(text, sizeof text, "%.4f", value);
  out->append(text, static_cast<size_t>(length));
  if (real != nullptr && static_cast<size_t>(length) < sizeof real->text) {
    *real = {true, bits, static_cast<uint8_t>(length), {}};
    memcpy(real->text, text, static_cast<size_t>(length));
  }
}

}  // namespace

// The line's format, "SL=%.4f TP=%.4f T=%.4f/%.4f TCTO=%u TMEO=%.4f TCTC=%u
// TMEC=%.4f\n", converted a field at a time: printf's text of a format is
// its conversions' texts in turn.
void append_param_line(std::string *out, const StrategyParams &params, ParamLineCache *cache) {
  auto real = [cache](int i) { return cache != nullptr ? &cache->reals[i] : nullptr; };
  out->append("SL=");
  append_real(out, params.sl, real(0));
  out->append(" TP=");
  append_real(out, params.tp, real(1));
  out->append(" T=");
  append_real(out, params.t_small, real(2));
  out->append("/");
  append_real(out, params.t_large, real(3));
  append_format(out, " TCTO=%u TMEO=", params.tcto);
  append_real(out, params.tmeo, real(4));
  append_format(out, " TCTC=%u TMEC=", params.tctc);
  append_real(out, params.tmec, real(5));
  out->append("\n");
}

void append_param_line(std::string *out, const StrategyParams &params) {
  append_param_line(out, params, nullptr);
}
