/*
 * Boils a screen capture and the words read on it down to one `Seen` record. `Eye::look` leads: it
 * averages the pixels into a 64 by 36 grid, turns each visible cell into luminance and hue,
 * compares it with the previous look, and passes the words to `read`. An `Eye` keeps the last
 * look's luminances and the hashes of words already met, so its answers depend on the order of
 * looks. `grey_of` works apart from that state and prepares the image for the text reader.
 */
#include "creature/desk/sight.hpp"

#include <glib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/core/json.hpp"
#include "common/core/random.hpp"

namespace quorvel::desk {

namespace {
double clamp1(double v) { return std::min(1.0, std::max(-1.0, v)); }
std::size_t stride_of(const Capture& c) { return c.stride ? c.stride : static_cast<std::size_t>(c.width) * 4; }
}  // namespace

// Keys appear in the order they are set here, and a test compares the exact text, so moving a line
// changes the output.
Result<std::string> encode_seen(const Seen& s) {
  Json o = Json::object();
  o["light"] = s.light;
  o["hue_x"] = s.hue_x;
  o["hue_y"] = s.hue_y;
  o["motion"] = s.motion;
  o["reading"] = s.reading;
  o["reading_x"] = s.reading_x;
  o["reading_y"] = s.reading_y;
  o["prey"] = s.prey;
  o["prey_x"] = s.prey_x;
  o["prey_y"] = s.prey_y;
  Json colors = Json::array();
  for (const auto& c : s.colors) {
    Json x = Json::object();
    x["hue"] = c.hue;
    x["saturation"] = c.saturation;
    x["lightness"] = c.lightness;
    x["weight"] = c.weight;
    colors.push_back(std::move(x));
  }
  o["colors"] = std::move(colors);
  return write_ordered_json(o);
}

// Samples every second pixel both ways. At 1920x1080 a cell spans 30x30 pixels and averages 225
// samples. A cell without samples, whether covered by the creature's window or missed in a small
// capture, keeps `seen` false, and its zeros must not be taken for black.
std::array<Cell, kGridCells> grid_of(const Capture& c) {
  std::array<Cell, kGridCells> cells{};
  std::array<std::uint32_t, kGridCells> count{};
  if (!c.pixels || c.width < 1 || c.height < 1) return cells;
  std::size_t stride = stride_of(c);
  for (int i = 0; i < c.height; i += 2) {
    const std::uint8_t* row = c.pixels + static_cast<std::size_t>(i) * stride;
    int r = i * kGridRows / c.height;
    for (int j = 0; j < c.width; j += 2) {
      if (c.self.contains(j, i)) continue;
      int k = r * kGridColumns + j * kGridColumns / c.width;
      const std::uint8_t* p = row + static_cast<std::size_t>(j) * 4;
      cells[k].blue += p[0];
      cells[k].green += p[1];
      cells[k].red += p[2];
      ++count[k];
    }
  }
  for (int k = 0; k < kGridCells; ++k) {
    if (!count[k]) continue;
    // One division both averages the sums and scales bytes to 0..1, the range `hsl` expects.
    double d = count[k] * 255.0;
    cells[k].red /= d;
    cells[k].green /= d;
    cells[k].blue /= d;
    cells[k].seen = true;
  }
  return cells;
}

// Takes channels in 0..1. For (0.2, 0.6, 0.4) the spread is 0.4 and green leads, so hue is (2 +
// 0.2 / 0.4) * 60 = 150, lightness 0.4 and saturation 0.4 / 0.8 = 0.5.
Hsl hsl(double r, double g, double b) {
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double l = (mx + mn) / 2;
  // Greys leave here because a zero spread would divide by zero below, as would the saturation of
  // pure black or white.
  if (mx == mn) return {0, 0, l};
  double d = mx - mn, h;
  if (r == mx) h = std::fmod((g - b) / d, 6.0);
  else if (g == mx) h = 2 + (b - r) / d;
  else h = 4 + (r - g) / d;
  h *= 60;
  // `fmod` keeps the sign, so a red with more blue than green comes out negative: (0.8, 0.1, 0.6)
  // gives about -42.86, which becomes 317.14.
  if (h < 0) h += 360;
  return {h, std::min(1.0, d / (1 - std::abs(2 * l - 1))), l};
}

std::string word_key(std::string_view text) {
  // The GLib calls below assume valid UTF-8, so malformed text has to be turned away first.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && !g_unichar_isalnum(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || g_unichar_isalnum(g_utf8_get_char(prev))) break;
    end = prev;
  }
  if (begin >= end) return {};
  gchar* low = g_utf8_strdown(begin, end - begin);
  std::string key(low);
  g_free(low);
  glong chars = g_utf8_strlen(key.c_str(), static_cast<gssize>(key.size()));
  bool letter = false;
  for (const char* p = key.c_str(); *p; p = g_utf8_next_char(p)) letter = letter || g_unichar_isalpha(g_utf8_get_char(p));
  // Length is counted in characters, not bytes, so a lone accented letter is still too short.
  // Punctuation inside a word survives: "1.5kg!" becomes "1.5kg".
  return chars >= 2 && letter ? key : std::string();
}

// Raises the scale until both sides fit the limit: 3840x2160 with a limit of 2000 goes from 1 to 2
// and yields 1920x1080. Pixels left over at the right and bottom edges, less than one block, are
// dropped.
Grey grey_of(const Capture& c, int scale, int limit) {
  Grey g;
  int s = std::max(1, scale);
  while (limit >= 1 && (c.width / s > limit || c.height / s > limit)) ++s;
  g.scale = s;
  g.width = c.width / s;
  g.height = c.height / s;
  if (g.width <= 0 || g.height <= 0 || !c.pixels) {
    g.width = g.height = 0;
    return g;
  }
  std::size_t stride = stride_of(c);
  g.bytes.resize(static_cast<std::size_t>(g.width) * g.height);
  for (int i = 0; i < g.height; ++i) {
    for (int j = 0; j < g.width; ++j) {
      int x0 = s * j, y0 = s * i;
      std::uint8_t v = 0;
      if (!c.self.contains(x0, y0)) {
        double sum = 0;
        for (int y = y0; y < y0 + s; ++y) {
          const std::uint8_t* p = c.pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
          for (int x = 0; x < s; ++x, p += 4) sum += 0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2];
        }
        v = static_cast<std::uint8_t>(std::min(255.0, sum / (s * s)));
      }
      g.bytes[static_cast<std::size_t>(i) * g.width + j] = v;
    }
  }
  return g;
}

Eye::Eye() : mac_(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free) {
  // NaN marks a cell with nothing to compare against, so a first look reports no motion.
  previous_.fill(std::numeric_limits<double>::quiet_NaN());
  random_fill(MutableByteView(key_.data(), key_.size()));
}

std::uint64_t Eye::hash(std::string_view key) const {
  // SipHash-2-4 under this eye's own random key.
  std::uint64_t out = 0;
  EVP_MAC_CTX* ctx = mac_ ? EVP_MAC_CTX_new(mac_.get()) : nullptr;
  // OpenSSL's SipHash produces sixteen bytes by default; asking for eight makes the tag fit `out`.
  unsigned int size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::size_t n = 0;
  if (ctx && EVP_MAC_init(ctx, key_.data(), key_.size(), params) &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size()) &&
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(&out), &n, sizeof out)) {
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

void Eye::read(const std::vector<Word>& words, const Capture& c, Seen& out) {
  // The size is checked only on entry, so one long word list can take the set past the cap. After
  // clearing, old words count as new again.
  if (seen_words_.size() > kWordsRemembered) seen_words_.clear();
  double half_w = std::max(1.0, c.width / 2.0), half_h = std::max(1.0, c.height / 2.0);
  double cx = (c.self.left + c.self.right) / 2.0, cy = (c.self.top + c.self.bottom) / 2.0;
  int n = 0;
  double sx = 0, sy = 0;
  for (const auto& w : words) {
    auto key = word_key(w.text);
    if (key.empty()) continue;
    // Repeats are skipped within one list as well as across looks, so only new words affect the
    // strength and direction.
    if (!seen_words_.insert(hash(key)).second) continue;
    ++n;
    sx += clamp1((w.x - cx) / half_w);
    sy += clamp1((w.y - cy) / half_h);
  }
  if (n == 0) return;
  // Rises towards 1 with the number of new words: two give about 0.28, six about 0.63.
  out.reading = 1 - std::exp(-n / 6.0);
  out.reading_x = sx / n;
  out.reading_y = sy / n;
}

Seen Eye::look(const std::vector<Word>& words, const Capture& c) {
  Seen out;
  auto cells = grid_of(c);
  std::array<double, kGridCells> now;
  // Cells hidden in this look stay NaN in `previous_`, so uncovering one later is not mistaken for
  // motion.
  now.fill(std::numeric_limits<double>::quiet_NaN());
  double half_w = std::max(1.0, c.width / 2.0), half_h = std::max(1.0, c.height / 2.0);
  double cx = (c.self.left + c.self.right) / 2.0, cy = (c.self.top + c.self.bottom) / 2.0;
  double light = 0, hx = 0, hy = 0, change = 0, wx = 0, wy = 0;
  int seen = 0, compared = 0, moved = 0;
  struct Bin {
    double weight = 0, cos = 0, sin = 0, saturation = 0, lightness = 0;
  };
  std::array<Bin, 12> bins{};
  for (int k = 0; k < kGridCells; ++k) {
    const auto& cell = cells[k];
    if (!cell.seen) continue;
    int row = k / kGridColumns, column = k % kGridColumns;
    double L = 0.2126 * cell.red + 0.7152 * cell.green + 0.0722 * cell.blue;
    now[k] = L;
    auto h = hsl(cell.red, cell.green, cell.blue);
    double rad = h.hue * std::numbers::pi / 180;
    light += L;
    // Hues are summed as vectors because angles wrap: 350 and 10 degrees should average to 0, not
    // 180. Weighting by saturation keeps greys from pulling the direction.
    hx += std::cos(rad) * h.saturation;
    hy += std::sin(rad) * h.saturation;
    ++seen;
    if (!std::isnan(previous_[k])) {
      ++compared;
      double d = std::abs(L - previous_[k]);
      if (d > 0.04) {
        ++moved;
        change += d;
        double x = clamp1((c.width * (column + 0.5) / kGridColumns - cx) / half_w);
        double y = clamp1((c.height * (row + 0.5) / kGridRows - cy) / half_h);
        wx += x * d;
        wy += y * d;
      }
    }
    if (h.saturation > 0.18) {
      // Each bin covers 30 degrees. The modulo folds a hue rounded up to exactly 360 into bin 0
      // instead of indexing past the end.
      auto& b = bins[static_cast<std::size_t>(static_cast<int>(std::floor(h.hue / 30)) % 12)];
      b.weight += h.saturation;
      b.cos += std::cos(rad) * h.saturation;
      b.sin += std::sin(rad) * h.saturation;
      b.saturation += h.saturation * h.saturation;
      b.lightness += h.lightness * h.saturation;
    }
  }
  previous_ = now;
  if (seen > 0) {
    out.light = light / seen;
    out.hue_x = hx / seen;
    out.hue_y = hy / seen;
  }
  if (compared > 0) out.motion = static_cast<double>(moved) / compared;
  if (change > 0) {
    // Strength depends on how many cells moved, while the position below is weighted by how much
    // each one changed.
    out.prey = 1 - std::exp(-0.25 * moved);
    out.prey_x = wx / change;
    out.prey_y = wy / change;
  }
  std::array<int, 12> order{};
  for (int i = 0; i < 12; ++i) order[i] = i;
  // Stability settles ties by hue order: equal halves of red and blue list red first, as the tests
  // expect.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return bins[a].weight > bins[b].weight; });
  for (int i = 0; i < 3; ++i) {
    const auto& b = bins[order[i]];
    // Bins are sorted, so the first empty one ends the list. A bin with weight also proves that
    // `seen` is above zero for the division below.
    if (b.weight == 0) break;
    double hue = std::atan2(b.sin, b.cos) * 180 / std::numbers::pi;
    if (hue < 0) hue += 360;
    out.colors.push_back({hue, b.saturation / b.weight, b.lightness / b.weight, b.weight / seen});
  }
  read(words, c, out);
  return out;
}

}  // namespace quorvel::desk
