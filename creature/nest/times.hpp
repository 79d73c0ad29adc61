#pragma once
// Every time-out of the nest and its members, in one place so tests can scale them.
#include <chrono>

namespace quorvel::nest {

using Millis = std::chrono::milliseconds;

struct NestTimes {
  Millis header_read{5000};
  Millis clear_read{15000};
  Millis clear_write{10000};
  Millis pairing{120000};
  Millis bear{60000};
  Millis away{30000};
  Millis beat{10000};
  Millis silent{20000};
  Millis bye_write{1000};
  Millis busy_after_refusal{60000};
  Millis welcome_read{135000};
  Millis dial{15000};
  Millis backoff_first{250};
  Millis backoff_most{5000};

  NestTimes scaled(double factor) const;
};

// The defaults; test builds multiply them by QUORVEL_TEST_NEST_TIME_SCALE when set.
NestTimes default_nest_times();

}  // namespace quorvel::nest
