#pragma once
// The stains this computer holds: the stored, authoritative list behind the
// desktop overlays. Positions are fractions of one monitor's work area and
// sizes fractions of its shorter side; nothing here knows windows or pixels.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::desk {

inline constexpr std::size_t kMaxStains = 48;
inline constexpr std::size_t kMaxGone = 512;
inline constexpr std::size_t kMaxBeings = 192;
inline constexpr std::size_t kMaxMerged = 256;
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;
inline constexpr std::string_view kFieldInvalid = "stain: saved field is not valid";
inline constexpr std::string_view kCleanRefused = "stain: refused";

// What the field needs of its storage; the home implements it over stains.json.
class StainStore {
 public:
  virtual ~StainStore() = default;
  // The raw file, empty when there is none.
  virtual Result<std::string> stains() = 0;
  virtual Result<void> keep_stains(std::string_view bytes) = 0;
};

struct StainPlace {
  std::string monitor;
  double x = 0, y = 0;
};

// Landing times are held within ±this many Unix ms, whose nanoseconds still fit
// a signed 64-bit count (a hand-edited file may hold any integer).
inline constexpr std::int64_t kDroppedAtLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;

struct Stain {
  std::string id, being;
  double mass = 0;
  std::uint32_t seed = 0;
  std::string phase;
  StainPlace place;
  double cleaned = 0;
  std::int64_t dropped_at = 0;  // Unix ms at which it lands
  std::vector<std::string> merged;
};

struct StainDrop {
  std::string id, being;
  double mass = 0;
  std::uint32_t seed = 0;
  std::string phase, monitor;
  double x = 0, y = 0;
  std::uint64_t sequence = 0;
  std::int64_t dropped_at = 0;  // 0 or less: now
};

struct DropAnswer {
  std::string id;
  bool accepted = false;
  std::string reason;  // "", "already", "cleaned" | "invalid", "stale", "full", "unsaved"
  std::string holder;
};

struct Cleaned {
  std::string id, event_id;
  std::uint64_t revision = 0;
  double mass = 0;
};

struct CleanAnswer {
  std::optional<Cleaned> record;
  std::optional<Error> error;
  double fraction = 0;
};

struct StainSummary {
  std::uint64_t revision = 0;
  std::uint64_t count = 0;
  double area = 0;
};

bool lower_hex(std::string_view s, std::size_t min_len, std::size_t max_len);
inline bool stain_id(std::string_view s) { return lower_hex(s, 32, 32); }
inline bool being_id(std::string_view s) { return lower_hex(s, 64, 128); }
bool stain_phase(std::string_view s);
// 0 solid, 1 liquid, 2 gas.
float phase_value(std::string_view phase);

// Fraction of the shorter work-area side.
double stain_radius(double mass, double cleaned);
inline double stain_radius(const Stain& s) { return stain_radius(s.mass, s.cleaned); }
double stain_area(double mass, double cleaned);
// 0 before it lands, 1 - (1 - t)^3 after, 1 from T = 2.5 + 5 mass seconds on.
double stain_corroded(const Stain& s, std::int64_t now_unix_ns);
// The Unix nanosecond from which the stain is fully corroded (saturating).
std::int64_t stain_rests_at(const Stain& s);

class StainField {
 public:
  using NowMs = std::function<std::int64_t()>;
  static Result<std::unique_ptr<StainField>> open(StainStore& store, NowMs now = {});

  DropAnswer drop(const StainDrop& d);
  CleanAnswer clean(std::string_view id, double amount);
  std::vector<Stain> all() const;
  StainSummary state(std::string_view being) const;
  std::uint64_t revision() const;
  void set_clock(NowMs now);

 private:
  explicit StainField(StainStore& store) : store_(store) {}
  struct Values {
    std::uint64_t revision = 0;
    std::vector<Stain> stains;
    std::vector<std::string> gone;
    std::map<std::string, std::uint64_t> sequence;
  };
  Result<void> keep_locked(Values next);

  mutable std::mutex mu_;
  StainStore& store_;
  Values v_;
  NowMs now_;
};

// The file form, exposed for tests and tools.
Result<std::string> write_saved_stains(std::uint64_t revision, const std::vector<Stain>& stains,
                                       const std::vector<std::string>& gone,
                                       const std::map<std::string, std::uint64_t>& sequence);

}  // namespace quorvel::desk
