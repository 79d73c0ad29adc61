/*
 * Multiplies the whole set of time-outs by one factor on a copy, so their proportions hold except
 * where truncation or the floor steps in.
 */
#include "creature/nest/times.hpp"

#include <cstdlib>

namespace quorvel::nest {

NestTimes NestTimes::scaled(double factor) const {
  auto s = [factor](Millis m) {
    auto v = static_cast<long long>(static_cast<double>(m.count()) * factor);
    // Without the floor a small factor would give a zero wait: 250 ms times 0.001 is cut to 0,
    // then raised to 1.
    return Millis(v < 1 ? 1 : v);
  };
  NestTimes t = *this;
  for (Millis* m : {&t.header_read, &t.clear_read, &t.clear_write, &t.pairing, &t.bear, &t.away,
                    &t.beat, &t.silent, &t.bye_write, &t.busy_after_refusal, &t.welcome_read,
                    &t.dial, &t.backoff_first, &t.backoff_most})
    *m = s(*m);
  return t;
}

NestTimes default_nest_times() {
  NestTimes t;
#if defined(QUORVEL_TEST_BUILD)
  if (const char* f = std::getenv("QUORVEL_TEST_NEST_TIME_SCALE")) {
    double v = std::atof(f);
    if (v > 0) t = t.scaled(v);
  }
#endif
  return t;
}

}  // namespace quorvel::nest
