#pragma once
// The creature's sight: a capture of the screen reduced to a handful of
// numbers (light, hue, motion, prey, new words read, dominant colours). No
// pixel or word leaves this module; the `Seen` record is all that does.
// Everything here runs on the eye thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/core/result.hpp"

struct evp_mac_st;

namespace quorvel::desk {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
};

// Pixels as bytes blue, green, red, unused; top row first.
struct Capture {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;  // bytes a row; width * 4 when 0
  Rect self;               // the creature's own window, in capture coordinates
};

struct Word {
  std::string text;
  double x = 0, y = 0;  // the centre of its box in capture pixels
};

struct Color {
  double hue = 0, saturation = 0, lightness = 0, weight = 0;
};

struct Seen {
  double light = 0, hue_x = 0, hue_y = 0, motion = 0;
  double reading = 0, reading_x = 0, reading_y = 0;
  double prey = 0, prey_x = 0, prey_y = 0;
  std::vector<Color> colors;
};
Result<std::string> encode_seen(const Seen& s);

inline constexpr int kGridColumns = 64, kGridRows = 36, kGridCells = kGridColumns * kGridRows;

struct Cell {
  double red = 0, green = 0, blue = 0;
  bool seen = false;
};
std::array<Cell, kGridCells> grid_of(const Capture& c);

struct Hsl {
  double hue = 0, saturation = 0, lightness = 0;  // hue in degrees
};
Hsl hsl(double red, double green, double blue);

// Lower-cased, trimmed of what is neither letter nor digit; empty unless it
// has two characters and a letter.
std::string word_key(std::string_view text);

// The grey image the reader is given: one byte a pixel, `scale` x `scale`
// blocks averaged, the creature's own window black.
struct Grey {
  std::vector<std::uint8_t> bytes;
  int width = 0, height = 0, scale = 1;
};
// `limit` is the reader's largest image side (0: none).
Grey grey_of(const Capture& c, int scale, int limit);

class Eye {
 public:
  Eye();
  Seen look(const std::vector<Word>& words, const Capture& c);
  std::size_t words_known() const { return seen_words_.size(); }

 private:
  void read(const std::vector<Word>& words, const Capture& c, Seen& out);
  std::uint64_t hash(std::string_view key) const;

  std::array<double, kGridCells> previous_;
  std::unordered_set<std::uint64_t> seen_words_;
  std::array<std::uint8_t, 16> key_{};
  // Fetched once: a fetch per word costs more than the hash.
  std::unique_ptr<evp_mac_st, void (*)(evp_mac_st*)> mac_;
};

inline constexpr std::size_t kWordsRemembered = 50'000;

}  // namespace quorvel::desk
