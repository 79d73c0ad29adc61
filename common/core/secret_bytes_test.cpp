/*
 * Checks that blocks of key material are zeroed over their whole capacity before being freed, and
 * that buffers move, clone and compare as they should. The fixture installs record_release as the
 * process-wide hook, and each release adds an entry to g_releases. A test notes data() before the
 * step that should free the block, then looks that address up in the list without reading through
 * it.
 */
#include "common/core/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/core/random.hpp"

namespace quorvel {
namespace {

// What the release hook saw: it runs after the wipe and before the free, so the
// block can be inspected here without touching freed memory.
struct Release {
  const void* block;
  std::size_t size;
  bool all_zero;
};
// Global because the hook is a bare function pointer with no context argument. It has no lock, so
// buffers must be released on the test's own thread while the hook is installed.
std::vector<Release> g_releases;

void record_release(const void* block, std::size_t size) {
  const auto* b = static_cast<const std::uint8_t*>(block);
  // The scan has to happen now, as the block is freed once the hook returns. The vector uses the
  // ordinary allocator, so growing it does not call the hook again.
  g_releases.push_back({block, size, std::all_of(b, b + size, [](std::uint8_t v) { return v == 0; })});
}

class SecretBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_releases.clear();
    set_secret_release_hook(&record_release);
  }
  // Otherwise tests outside this fixture would go on recording.
  void TearDown() override { set_secret_release_hook(nullptr); }

  // The first release of `block` (an address may be reused by a later block).
  static Release released(const void* block) {
    for (const auto& r : g_releases)
      if (r.block == block) return r;
    ADD_FAILURE() << "block never released";
    // all_zero is false, so the caller's own check fails as well.
    return Release{block, 0, false};
  }
  static bool was_released(const void* block) {
    return std::any_of(g_releases.begin(), g_releases.end(), [&](const Release& r) { return r.block == block; });
  }

  // A buffer of length 16 whose block still holds 0xAA over all 64 bytes of
  // capacity: the bytes past the length must be wiped too.
  static SecretBytes stale_tail() {
    SecretBytes s(64);
    std::memset(s.data(), 0xAA, 64);
    // Shrinking a vector keeps its block, so 48 bytes of 0xAA remain past the new length.
    // Returning s elides or moves it, and either way the block stays the same.
    s.resize(16);
    return s;
  }
};

TEST_F(SecretBytesTest, EveryWayOutZeroesTheWholeCapacity) {
  struct Case {
    const char* name;
    // Each row makes s give up its block in a different way. resize(65) goes one byte past the
    // capacity of 64, which forces a new block.
    void (*drop)(SecretBytes&);
  } cases[] = {
      {"destruction", [](SecretBytes& s) { SecretBytes gone(std::move(s)); }},
      {"wipe()", [](SecretBytes& s) { s.wipe(); }},
      {"wipe_secret_bytes", [](SecretBytes& s) { wipe_secret_bytes(std::move(s)); }},
      {"move-assigned over", [](SecretBytes& s) { s = SecretBytes::from_text("replacement"); }},
      {"grown past capacity", [](SecretBytes& s) { s.resize(65); }},
      {"reserve", [](SecretBytes& s) { s.reserve(1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An address freed in an earlier case may be handed out again, and its old entry would then be
    // mistaken for this one.
    g_releases.clear();
    SecretBytes s = stale_tail();
    const void* block = s.data();
    ASSERT_EQ(s.capacity(), 64u);
    c.drop(s);
    Release r = released(block);
    // The size released is the capacity of 64, not the length of 16.
    EXPECT_EQ(r.size, 64u);
    EXPECT_TRUE(r.all_zero);
  }
}

TEST_F(SecretBytesTest, GrowthKeepsContentAndWipesEachOldBlock) {
  SecretBytes s;
  std::vector<const void*> blocks;
  for (int i = 0; i < 300; ++i) {
    // A full buffer must move to a new block on the next push_back, so the current one is about to
    // be released. The null test skips the first round, when there is no block yet.
    if (s.size() == s.capacity() && s.data() != nullptr) blocks.push_back(s.data());
    s.push_back(static_cast<std::uint8_t>(i));
  }
  // Makes sure the loop below has several old blocks to check.
  ASSERT_GE(blocks.size(), 3u);
  for (const void* b : blocks) EXPECT_TRUE(released(b).all_zero);
  // Values wrap at 256, so index 299 holds 43.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));

  const void* before = s.data();
  // The buffer is not empty, so adding a whole capacity's worth of bytes cannot fit.
  s.append(random_bytes(s.capacity()));  // forces one more growth
  EXPECT_TRUE(released(before).all_zero);
}

TEST_F(SecretBytesTest, MovesTransferTheBlockWithoutReleasingIt) {
  SecretBytes a = SecretBytes::from_text("key material");
  const void* block = a.data();
  SecretBytes b(std::move(a));
  EXPECT_EQ(b.data(), block);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);

  SecretBytes c;
  c = std::move(b);
  EXPECT_EQ(c.data(), block);
  EXPECT_EQ(c.text(), "key material");
  EXPECT_TRUE(b.empty());
  SecretBytes& alias = c;
  // Without the self check in operator=, this would wipe the content before moving it.
  c = std::move(alias);  // self-move keeps the content
  EXPECT_EQ(c.text(), "key material");
  EXPECT_FALSE(was_released(block));
}

TEST_F(SecretBytesTest, CloneIsAnEqualIndependentCopy) {
  const Bytes four{1, 2, 3, 4};
  SecretBytes a(four);
  SecretBytes b = a.clone();
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.data(), b.data());
  b[0] = 9;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a[0], 1);
  // A shorter buffer differs by length alone, even though its bytes match the start.
  EXPECT_FALSE(a == SecretBytes(Bytes{1, 2, 3}));
  EXPECT_TRUE(SecretBytes() == SecretBytes().clone());
}

TEST_F(SecretBytesTest, SecretStringWipesToo) {
  SecretString s("correct horse");
  // The text grows from 13 to 113 bytes, and the last release recorded is the block it left.
  s.append(std::string(100, 'x'));  // grows: the block with the phrase goes
  EXPECT_EQ(s.view().substr(0, 13), "correct horse");
  ASSERT_FALSE(g_releases.empty());
  EXPECT_TRUE(g_releases.back().all_zero);

  SecretString copy = s.clone();
  EXPECT_EQ(copy.view(), s.view());
  // Noted before wipe(), after which the buffer no longer has this address.
  const void* block = copy.buffer().data();
  copy.wipe();
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(released(block).all_zero);
}

TEST_F(SecretBytesTest, SecureZeroAndRandomSecret) {
  std::uint8_t buf[33];
  std::memset(buf, 0x5c, sizeof buf);
  secure_zero(buf, sizeof buf);
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](std::uint8_t v) { return v == 0; }));
  secure_zero(nullptr, 10);  // tolerated

  // Two generators with one seed: again gives the expected bytes, while seeded is left untouched
  // for random_secret to draw the same 40.
  SeededRandom seeded(5), again(5);
  Bytes expected(40);
  again.fill(expected);
  ScopedRandom scope(seeded);
  SecretBytes s = random_secret(40);
  EXPECT_TRUE(constant_time_equal(s.view(), expected));
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
  // The length check answers before any byte is read, so an empty side is no special case.
  EXPECT_FALSE(constant_time_equal(as_bytes(""), as_bytes("a")));
}

}  // namespace
}  // namespace quorvel
