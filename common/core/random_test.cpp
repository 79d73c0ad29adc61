// Tests of the random source, the clocks and the error/result types.
#include "common/core/random.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/core/clock.hpp"
#include "common/core/result.hpp"

namespace quorvel {
namespace {

using ::testing::MatchesRegex;

// Two digits per byte, high half first, so a failed comparison prints readable text.
std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

RandomSource* source_on_other_thread() {
  // A new thread starts with no override, so this reports the process-wide source. Only the
  // address comes back, and it stays valid because that source does not belong to the finished
  // thread.
  return std::async(std::launch::async, [] { return &current_random(); }).get();
}

// ---- random ----

TEST(SeededRandom, MatchesReferenceXoshiro256StarStar) {
  // Computed from the published splitmix64 seeding and xoshiro256** step,
  // output words little-endian.
  struct Case {
    std::uint64_t seed;
    // The streams cover 24 and 32 bytes, three and four generator words. fill copies words in host
    // order, so the expected text holds on a little-endian machine.
    const char* stream;
  } cases[] = {
      {0, "b4f275cb365fec992a455649781f6ebfe0e633499d845f1a"},
      {42, "16c72e0c2e0b78157e3a116d86d90461a199e439325317aea160b30347adb8ec"},
  };
  for (const auto& c : cases) {
    SeededRandom r(c.seed);
    // Two hex digits stand for one byte, hence half the text length.
    Bytes out(std::string_view(c.stream).size() / 2);
    r.fill(out);
    EXPECT_EQ(hex(out), c.stream) << c.seed;

    // A fresh generator asked for 5 bytes must give the start of the first word, which is the
    // first 10 hex digits.
    SeededRandom prefix(c.seed);
    Bytes five(5);
    prefix.fill(five);
    EXPECT_EQ(hex(five), std::string(c.stream).substr(0, 10));
  }
}

TEST(SeededRandom, SameSeedSameStream) {
  SeededRandom a(99), b(99), c(100);
  Bytes x(1000), y(1000), z(1000);
  a.fill(x);
  b.fill(y);
  c.fill(z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  // Overwrites x with bytes 1000 to 1999 of the stream, while y still holds the first 1000.
  a.fill(x);
  EXPECT_NE(x, y);  // the stream moves on
}

TEST(ScopedRandom, NestsPerThread) {
  SeededRandom outer(1), inner(2);
  RandomSource* base = &current_random();
  // Holds only while no process-wide source is installed, so a test that sets one has to clear it
  // again.
  EXPECT_EQ(base, &system_random());
  {
    ScopedRandom s1(outer);
    EXPECT_EQ(&current_random(), &outer);
    {
      ScopedRandom s2(inner);
      EXPECT_EQ(&current_random(), &inner);
      EXPECT_EQ(source_on_other_thread(), &system_random());  // other threads unaffected
      // Same seed as inner, which has not been drawn from yet, so both start at the same point.
      // Equal bytes show that random_bytes really uses the override and not just that the pointer
      // is set.
      SeededRandom expect(2);
      Bytes want(16);
      expect.fill(want);
      EXPECT_EQ(random_bytes(16), want);
    }
    EXPECT_EQ(&current_random(), &outer);
  }
  EXPECT_EQ(&current_random(), base);
}

TEST(ScopedRandom, OverridesTheProcessSource) {
  SeededRandom process(7), scoped(8);
  set_process_random(&process);
  EXPECT_EQ(&current_random(), &process);
  EXPECT_EQ(source_on_other_thread(), &process);
  {
    ScopedRandom s(scoped);
    EXPECT_EQ(&current_random(), &scoped);
    EXPECT_EQ(source_on_other_thread(), &process);
  }
  // Must run before process goes out of scope, or the global pointer would dangle for later tests.
  // The checks above are EXPECTs, which do not return early and skip it.
  set_process_random(nullptr);
  EXPECT_EQ(&current_random(), &system_random());
}

TEST(FixedRandom, ReplaysThenRefuses) {
  // The threadsafe style runs the death test in a newly executed copy of the program, which
  // matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FixedRandom f(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ScopedRandom s(f);
  EXPECT_EQ(random_bytes(2), (Bytes{1, 2}));
  EXPECT_EQ(f.remaining(), 8u);
  EXPECT_EQ(random_bytes(0), Bytes{});  // an empty draw takes nothing
  EXPECT_EQ(f.remaining(), 8u);
  // Bytes 3 to 10 fill the integer in memory order, so 03 ends up lowest and 0a highest.
  EXPECT_EQ(random_u64(), 0x0a09080706050403ULL);  // host order (little-endian here)
  EXPECT_EQ(f.remaining(), 0u);
  EXPECT_DEATH(random_bytes(1), "exhausted");
}

TEST(RandomUuid, Version4Form) {
  struct Case {
    // Byte i is fill_from + step * i: step 0 repeats one value and step 1 counts 00 to 0f. In the
    // counting row, byte 6 turns from 06 into 46 and byte 8 from 08 into 88; the other bytes pass
    // unchanged.
    std::uint8_t fill_from;
    std::uint8_t step;
    const char* uuid;
  } cases[] = {
      {0x00, 0, "00000000-0000-4000-8000-000000000000"},
      {0xff, 0, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x00, 1, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const auto& c : cases) {
    Bytes b(16);
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(c.fill_from + c.step * i);
    // Holds exactly the 16 bytes one UUID needs; a larger draw would abort the test.
    FixedRandom f(b);
    ScopedRandom s(f);
    EXPECT_EQ(random_uuid_v4(), c.uuid);
  }
  std::set<std::string> seen;
  // The scoped sources ended with the loop above, so these come from the system source. With 122
  // random bits in each, a repeat among 200 is practically impossible.
  for (int i = 0; i < 200; ++i) {
    std::string u = random_uuid_v4();
    EXPECT_THAT(u, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SystemRandom, Draws) {
  Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_NE(a, b);
  // Catches a fill that reports success but leaves the buffer untouched.
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_EQ(random_bytes(100'000).size(), 100'000u);  // more than one getrandom call may take
}

// ---- clock ----

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock c;
  EXPECT_EQ(c.now_ms(), 1'700'000'000'000);
  // Only differences from m0 are compared, because a monotonic reading has no meaning by itself.
  auto m0 = c.monotonic();
  c.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.now_ms(), 1'700'000'001'500);
  EXPECT_EQ(c.monotonic() - m0, std::chrono::milliseconds(1500));
  c.set_now_ms(5);  // wall clock jumps; the monotonic one does not
  EXPECT_EQ(c.now_ms(), 5);
  EXPECT_EQ(c.monotonic() - m0, std::chrono::milliseconds(1500));
}

TEST(SystemClock, Agrees) {
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks are read at different moments, so up to five seconds of delay is tolerated.
  // Millisecond counts of this size convert to double exactly.
  EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(wall), 5000.0);
  EXPECT_NEAR(static_cast<double>(system_clock().now_ms()), static_cast<double>(wall), 5000.0);
  auto a = system_clock().monotonic();
  // Less-or-equal, since two readings may fall on the same tick.
  EXPECT_LE(a, system_clock().monotonic());
}

// ---- errors and results ----

TEST(Error, CodeAndDetail) {
  struct Case {
    // The split is at the first separator: in "A_B: x: y" it is found at index 3, so the code is
    // the first 3 characters and the detail starts at index 5 and keeps its own ": ".
    const char* text;
    const char* code;
    const char* detail;
  } cases[] = {
      {"FILE_EXISTS", "FILE_EXISTS", ""},
      {"FILE_IO: No space left on device", "FILE_IO", "No space left on device"},
      {"A_B: x: y", "A_B", "x: y"},
      {"NO:SPACE", "NO:SPACE", ""},  // only ": " separates
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Error e{std::string(c.text)};
    EXPECT_EQ(e.code(), c.code) << c.text;
    EXPECT_EQ(e.detail(), c.detail) << c.text;
    EXPECT_TRUE(e.is(c.code));
  }
  EXPECT_EQ(Error("FILE_IO", "EIO").text, "FILE_IO: EIO");
  EXPECT_EQ(fail("X_Y", "z"), Error("X_Y: z"));
  // is() compares the whole code, so a prefix does not match.
  EXPECT_FALSE(fail("FILE_IO", "x").is("FILE"));
}

TEST(Error, WireCodeForm) {
  struct Case {
    // A std::string because the rows at the length limit are built: 1 + 63 characters is the
    // longest accepted, and 1 + 64 is refused.
    std::string code;
    bool ok;
  } cases[] = {
      {"ABC", true},
      {"A_1", true},
      {"SQLCIPHER_LOCK_POISONED", true},
      {"A" + std::string(63, 'B'), true},  // 64 characters
      {"A" + std::string(64, 'B'), false},
      {"AB", false},
      {"", false},
      {"1AB", false},
      {"_AB", false},
      {"aBC", false},
      {"ABc", false},
      {"AB-C", false},
      {"AB C", false},
      {"FILE_IO: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wire_code(c.code), c.ok) << c.code;
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  Result<int> e = fail("BAD_THING");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "BAD_THING");

  Result<std::unique_ptr<int>> moved = std::make_unique<int>(7);
  // Calling value() on an rvalue picks the overload that can be moved from. On a plain lvalue this
  // line would need a copy, which unique_ptr does not allow.
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 7);

  // For void, default construction is the success case.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = fail("NOPE", "why");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().detail(), "why");
  Error taken = std::move(failed).error();
  EXPECT_EQ(taken.code(), "NOPE");
}

}  // namespace
}  // namespace quorvel
