#pragma once
// Text pages for the reader's tests and benchmark: black words drawn with
// cairo on white, one grey byte a pixel.
#include <cairo.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform::test {

struct Placed {
  std::string text;
  double x, y;  // centre of its ink
};

using Words = std::vector<std::pair<std::string, std::pair<int, int>>>;  // text at a baseline start

inline std::vector<std::uint8_t> text_page(int w, int h, const Words& words, double size, std::vector<Placed>* placed,
                                           const char* face = "sans-serif") {
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  auto* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, face, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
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

// A screen full of text: 52 lines of 22 made-up words in 15 px monospace.
inline std::vector<std::uint8_t> dense_page(int w = 1920, int h = 1080) {
  Words words;
  std::uint32_t s = 12345;
  auto next = [&] { return s = s * 1103515245u + 12345u, (s >> 16) & 0x7fff; };
  for (int line = 0; line < 52; ++line) {
    int x = 8;
    for (int k = 0; k < 22; ++k) {
      std::string word;
      for (std::uint32_t n = 3 + next() % 6; n > 0; --n) word += static_cast<char>('a' + next() % 26);
      words.push_back({word, {x, 18 + line * 20}});
      x += static_cast<int>(word.size() + 1) * 9;
    }
  }
  return text_page(w, h, words, 15, nullptr, "monospace");
}

// Grey bytes as an 8-bit grey PNG (for the tesseract command beside ours).
inline bool write_grey_png(const std::vector<std::uint8_t>& grey, int w, int h, const char* path) {
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  auto* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) data[y * stride + x] = grey[static_cast<std::size_t>(y) * w + x];
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace quorvel::platform::test
