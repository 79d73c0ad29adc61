#include "platform/ocr/reader.hpp"
#include "platform/ocr/test_page.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace quorvel::platform;

namespace {

using test::Placed;

std::size_t threads_of(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

// Gone for good: killed and reaped, not left a zombie of ours.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0; }

// One word read back where it was drawn: the reader works.
void reads_one_word(Reader& r) {
  std::vector<Placed> placed;
  auto small = test::text_page(320, 100, {{"morning", {20, 60}}}, 40, &placed);
  auto again = r.recognize(small.data(), 320, 100, std::chrono::minutes(5));
  ASSERT_TRUE(again.ok()) << again.error().text;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].text, "morning");
}

TEST(OcrReader, LanguagesFromTheLocale) {
  const std::string data = "/usr/share/tesseract-ocr/5/tessdata";
  EXPECT_EQ(ocr_languages({"pt_BR.UTF-8", "pt_BR", "pt", "C"}, data), "por+eng");
  EXPECT_EQ(ocr_languages({"en_US", "C"}, data), "eng");
  EXPECT_EQ(ocr_languages({"POSIX"}, data), "eng");
  EXPECT_EQ(ocr_languages({"de_DE", "fr"}, data), "");
  EXPECT_EQ(ocr_languages({"en_US"}, "/nonexistent"), "");
}

TEST(OcrReader, FindsKnownWordsWhereTheyAre) {
  auto r = Reader::open_languages("eng");
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::vector<Placed> placed;
  const test::Words words = {
      {"creature", {40, 70}}, {"window", {360, 70}}, {"morning", {40, 170}}, {"yellow", {360, 170}},
  };
  // Generous here: a sanitized build on a loaded machine is far slower than the program.
  auto img = test::text_page(640, 210, words, 40, &placed);
  auto got = (*r)->recognize(img.data(), 640, 210, std::chrono::minutes(5));
  ASSERT_TRUE(got.ok()) << got.error().text;
  // The engine's work stays on its helper's one thread: it starts no pool.
  ASSERT_GT((*r)->helper(), 0);
  EXPECT_EQ(threads_of((*r)->helper()), 1u);
  int found = 0;
  for (const auto& p : placed) {
    for (const auto& w : *got) {
      if (w.text == p.text && std::abs(w.x - p.x) < 10 && std::abs(w.y - p.y) < 10) {
        ++found;
        break;
      }
    }
  }
  EXPECT_GE(found, 4) << got->size() << " words read";
  EXPECT_TRUE((*r)->recognize(img.data(), 0, 0)->empty());
}

}  // namespace

namespace {

TEST(OcrReader, ADenseScreenIsGivenUpAtTheDeadline) {
  auto r = Reader::open_languages("eng");
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto img = test::dense_page();
  for (auto deadline : {std::chrono::milliseconds(1), std::chrono::milliseconds(300)}) {
    auto got = (*r)->recognize(img.data(), 1920, 1080, deadline);
    ASSERT_FALSE(got.ok()) << got->size() << " words inside " << deadline.count() << " ms";
    EXPECT_EQ(got.error().text, kOcrUnfinished);
  }
  // The engine is left usable for the next reading.
  reads_one_word(**r);
}

// Layout analysis takes no deadline of tesseract's own: a screen of noise
// at the largest size keeps it busy for many seconds (minutes sanitized).
TEST(OcrReader, AHugeNoisyImageEndsAtTheDeadlineAndTheNextReadingWorks) {
  auto r = Reader::open_languages("eng");
  ASSERT_TRUE(r.ok()) << r.error().text;
  constexpr int kSide = 4096;
  std::vector<std::uint8_t> noise(std::size_t{kSide} * kSide);
  std::uint32_t s = 1;
  for (auto& p : noise) p = ((s = s * 1103515245u + 12345u) >> 16) & 1 ? 255 : 0;
  const pid_t first = (*r)->helper();
  ASSERT_GT(first, 0);
  constexpr auto kDeadline = std::chrono::seconds(1);
  auto t = std::chrono::steady_clock::now();
  auto got = (*r)->recognize(noise.data(), kSide, kSide, kDeadline);
  auto took = std::chrono::steady_clock::now() - t;
  ASSERT_FALSE(got.ok()) << got->size() << " words";
  EXPECT_EQ(got.error().text, kOcrUnfinished);
  // The slack covers the kill and a fresh helper's start on a busy machine.
  EXPECT_LT(took, kDeadline + std::chrono::seconds(5));
  EXPECT_TRUE(reaped(first));
  EXPECT_GT((*r)->helper(), 0);
  EXPECT_NE((*r)->helper(), first);
  reads_one_word(**r);
}

TEST(OcrReader, AHelperKilledBetweenReadingsIsReplaced) {
  auto r = Reader::open_languages("eng");
  ASSERT_TRUE(r.ok()) << r.error().text;
  const pid_t first = (*r)->helper();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  reads_one_word(**r);
  EXPECT_TRUE(reaped(first));
  EXPECT_NE((*r)->helper(), first);
}

TEST(OcrReader, ClosingTheReaderEndsItsHelper) {
  pid_t helper = -1;
  {
    auto r = Reader::open_languages("eng");
    ASSERT_TRUE(r.ok()) << r.error().text;
    helper = (*r)->helper();
    ASSERT_GT(helper, 0);
  }
  EXPECT_TRUE(reaped(helper));
}

TEST(OcrReader, UnknownLanguagesAreNoOcr) {
  auto r = Reader::open_languages("nonexistent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kNoOcrLanguages);
}

}  // namespace
