#include "platform/ocr/reader.hpp"

#include <cairo.h>

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace quorvel::platform;

namespace {

struct Placed {
  std::string text;
  double x, y;  // centre of its ink
};

// Black words on white, drawn with cairo, as one byte a pixel.
std::vector<std::uint8_t> page(int w, int h, const std::vector<std::pair<std::string, std::pair<int, int>>>& words,
                               double size, std::vector<Placed>* placed) {
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  auto* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  for (const auto& [text, at] : words) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, at.first, at.second);
    cairo_show_text(cr, text.c_str());
    if (placed) placed->push_back({text, at.first + e.x_bearing + e.width / 2, at.second + e.y_bearing + e.height / 2});
  }
  cairo_surface_flush(s);
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
  const auto* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) grey[static_cast<std::size_t>(y) * w + x] = data[y * stride + x * 4 + 1];
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return grey;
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
  const std::vector<std::pair<std::string, std::pair<int, int>>> words = {
      {"creature", {40, 70}}, {"window", {360, 70}}, {"morning", {40, 170}}, {"yellow", {360, 170}},
  };
  // Generous here: a sanitized build on a loaded machine is far slower than the program.
  auto img = page(640, 210, words, 40, &placed);
  auto got = (*r)->recognize(img.data(), 640, 210, std::chrono::minutes(5));
  ASSERT_TRUE(got.ok()) << got.error().text;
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
