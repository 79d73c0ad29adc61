#include "platform/ocr/reader.hpp"
#include "platform/ocr/test_page.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace quorvel::platform;

namespace {

using test::Placed;

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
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
  auto threads = threads_now();
  auto got = (*r)->recognize(img.data(), 640, 210, std::chrono::minutes(5));
  ASSERT_TRUE(got.ok()) << got.error().text;
  // The engine's work stays on the calling thread: it starts no pool.
  EXPECT_EQ(threads_now(), threads);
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
  std::vector<Placed> placed;
  auto small = test::text_page(320, 100, {{"morning", {20, 60}}}, 40, &placed);
  auto again = (*r)->recognize(small.data(), 320, 100, std::chrono::seconds(60));
  ASSERT_TRUE(again.ok()) << again.error().text;
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].text, "morning");
}

}  // namespace
