/*
 * Holds the stains in memory as one set of values and stores that set whole before a change takes
 * effect. Opening parses the stored text strictly and fails on malformed content, though landing
 * times are clamped instead. A drop becomes a new stain or merges into one of the same being;
 * cleaning shrinks a stain until it is removed and its ids are remembered as gone. Both edit a
 * copy and pass it to `keep_locked`, so a failed write leaves the old state. One mutex guards
 * values and clock; saving and reading the clock happen under it, so neither may call back into
 * the field.
 */
#include "creature/desk/stain_field.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <utility>

namespace quorvel::desk {
namespace {

bool fraction(double v) { return v >= 0 && v <= 1; }  // false for NaN

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Integers only: Decision of the file form keeps counters and seeds exact.
std::optional<std::uint64_t> read_u64(const Json& v) {
  // A float such as 1.0 matches neither branch and is refused; so is a negative integer.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
std::optional<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Refused before the cast, which would turn values above the signed maximum negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
// Takes integers as well as floats, so a mass written as 1 reads like 1.0.
std::optional<double> read_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}
// One text for every fault found in the content here; errors from the store and the JSON parser
// keep their own.
Error invalid() { return Error(std::string(kFieldInvalid)); }

// Checks presence and type, and that the seed fits 32 bits; ranges and id forms are left to
// `valid_stain_values`, which `open` calls next. `cleaned` and `merged` may be missing, the other
// members may not.
Result<Stain> read_stain(const Json& j) {
  if (!j.is_object()) return invalid();
  Stain s;
  const Json *id = json_member(j, "id"), *being = json_member(j, "being"), *mass = json_member(j, "mass"),
             *seed = json_member(j, "seed"), *phase = json_member(j, "phase"), *place = json_member(j, "place"),
             *cleaned = json_member(j, "cleaned"), *at = json_member(j, "dropped_at"), *merged = json_member(j, "merged");
  if (!id || !id->is_string() || !being || !being->is_string() || !phase || !phase->is_string())
    return invalid();
  s.id = id->get<std::string>();
  s.being = being->get<std::string>();
  s.phase = phase->get<std::string>();
  auto m = mass ? read_number(*mass) : std::optional<double>();
  auto sd = seed ? read_u64(*seed) : std::optional<std::uint64_t>();
  // A missing `cleaned` means untouched, while one of the wrong type still fails the whole file.
  auto c = cleaned ? read_number(*cleaned) : std::optional<double>(0.0);
  auto t = at ? read_i64(*at) : std::optional<std::int64_t>();
  if (!m || !sd || *sd > 0xffffffffu || !c || !t) return invalid();
  s.mass = *m;
  s.seed = static_cast<std::uint32_t>(*sd);
  s.cleaned = *c;
  // Clamped, not refused, so that the landing time in nanoseconds stays within a signed 64-bit
  // count.
  s.dropped_at = std::clamp(*t, -kDroppedAtLimit, kDroppedAtLimit);
  if (!place || !place->is_object()) return invalid();
  const Json *mon = json_member(*place, "monitor"), *x = json_member(*place, "x"), *y = json_member(*place, "y");
  if (!mon || !mon->is_string()) return invalid();
  auto px = x ? read_number(*x) : std::optional<double>(), py = y ? read_number(*y) : std::optional<double>();
  if (!px || !py) return invalid();
  s.place = {mon->get<std::string>(), *px, *py};
  if (merged && !merged->is_null()) {
    if (!merged->is_array()) return invalid();
    for (const auto& e : *merged) {
      if (!e.is_string()) return invalid();
      s.merged.push_back(e.get<std::string>());
    }
  }
  return s;
}

// The same limits `drop` puts on incoming values, plus those on `cleaned` and the merged ids.
// Without this a saved file could bring in values that the radius and area formulas are not made
// for.
bool valid_stain_values(const Stain& s) {
  if (!stain_id(s.id) || !being_id(s.being) || !fraction(s.mass) || !stain_phase(s.phase)) return false;
  if (!fraction(s.place.x) || !fraction(s.place.y) || s.place.monitor.size() > 128) return false;
  // 1 is excluded because a fully cleaned stain leaves the list and lives on in `gone`. The
  // negated form also refuses NaN.
  if (!(s.cleaned >= 0 && s.cleaned < 1)) return false;
  if (s.merged.size() > kMaxMerged) return false;
  return std::all_of(s.merged.begin(), s.merged.end(), [](const std::string& m) { return stain_id(m); });
}

// Members are set in the order they have in the file, which the tests compare as exact text.
Json stain_json(const Stain& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["being"] = s.being;
  o["mass"] = s.mass;
  o["seed"] = static_cast<std::uint64_t>(s.seed);
  o["phase"] = s.phase;
  Json p = Json::object();
  p["monitor"] = s.place.monitor;
  p["x"] = s.place.x;
  p["y"] = s.place.y;
  o["place"] = std::move(p);
  o["cleaned"] = s.cleaned;
  o["dropped_at"] = s.dropped_at;
  // Left out when empty; `read_stain` treats a missing list as empty.
  if (!s.merged.empty()) o["merged"] = s.merged;
  return o;
}

template <class T>
void keep_last(std::vector<T>& v, std::size_t n) {
  // New entries are appended, so the oldest go first: with 257 merged ids and n = 256, the first
  // one is erased.
  if (v.size() > n) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - n));
}

// A mass change keeps the cleaned amount (mass x cleaned) constant.
Stain with_mass(const Stain& t, double mass) {
  Stain s = t;
  // Mass 0.5 cleaned by 0.5 that grows to 1.0 becomes cleaned by 0.25. At mass 0 the division has
  // no result, so the fraction stays as it was.
  if (mass != 0) s.cleaned = t.mass * t.cleaned / mass;
  s.mass = mass;
  return s;
}

// Gives the target stain with as much of the drop's mass as the area caps allow. The target keeps
// its id, seed, phase, place and landing time; mass that does not fit is lost, but the drop's id
// is recorded either way.
Stain merged_into(const std::vector<Stain>& all, std::size_t target, const StainDrop& d) {
  const Stain& t = all[target];
  // S sums the areas of the same being's other stains, A those of all other stains, S included.
  // The target is left out since its own area is what varies.
  double S = 0, A = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == target) continue;
    const double a = stain_area(all[i].mass, all[i].cleaned);
    A += a;
    if (all[i].being == t.being) S += a;
  }
  auto fits = [&](const Stain& s) {
    const double a = stain_area(s.mass, s.cleaned);
    return a + S <= 0.25 && a + A <= 0.5;
  };
  const double full = std::min(1.0, t.mass + d.mass);
  Stain out = with_mass(t, full);
  if (!fits(out)) {
    // Area grows with mass here, so bisection finds the largest mass that fits. 40 halvings narrow
    // a gap of at most 1 to about 1e-12; `lo` moves only to masses that fit.
    double lo = t.mass, hi = full;
    for (int i = 0; i < 40; ++i) {
      const double mid = (lo + hi) / 2;
      (fits(with_mass(t, mid)) ? lo : hi) = mid;
    }
    out = with_mass(t, lo);
    // A loaded list can already exceed the caps, as `open` does not sum areas. Then not even the
    // old mass fits, and the target stays unchanged.
    if (!fits(out)) out = t;
  }
  out.merged.push_back(d.id);
  // A repeat of an id dropped from this list is no longer answered "already", but with its old
  // sequence number it still ends as "stale".
  keep_last(out.merged, kMaxMerged);
  return out;
}

}  // namespace

// Both length bounds are inclusive. Upper case is refused, so an id has one spelling and plain
// string comparison is enough to match it.
bool lower_hex(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool stain_phase(std::string_view s) { return s == "solid" || s == "liquid" || s == "gas"; }

float phase_value(std::string_view phase) {
  if (phase == "liquid") return 1;
  if (phase == "gas") return 2;
  // An unknown phase also ends here and gets the value of solid.
  return 0;
}

double stain_radius(double mass, double cleaned) {
  // The cleaned part comes off the area, not the radius: cleaned by 0.75 leaves a quarter of the
  // area and half the radius. At mass 0 that is 0.025 shrinking to 0.0125; an untouched mass of 1
  // has 0.115. The mass must not be negative.
  return std::sqrt(std::max(0.0, 1 - cleaned)) * (0.025 + 0.09 * std::sqrt(mass));
}

double stain_area(double mass, double cleaned) {
  const double r = stain_radius(mass, cleaned);
  // A full mass of 1 covers about 0.0415, so six of them (0.2493) stay within one being's cap of
  // 0.25 and a seventh does not.
  return std::numbers::pi * r * r;
}

namespace {
// From 2.5 s at mass 0 to 7.5 s at mass 1; shared so that `stain_rests_at` and `stain_corroded`
// agree on the end.
std::int64_t corrosion_ns(double mass) { return static_cast<std::int64_t>((2.5 + 5 * mass) * 1e9); }
}  // namespace

std::int64_t stain_rests_at(const Stain& s) {
  const long double at = static_cast<long double>(s.dropped_at) * 1e6L + static_cast<long double>(corrosion_ns(s.mass));
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  // The comparison comes before the cast because casting a value out of range is undefined.
  // Rounding up keeps the result from falling before the corrosion ends.
  return at >= static_cast<long double>(top) ? top : static_cast<std::int64_t>(std::ceil(at));
}

double stain_corroded(const Stain& s, std::int64_t now_unix_ns) {
  // Saturating: a far-future landing must not wrap.
  const long double landed = static_cast<long double>(s.dropped_at) * 1e6L;
  const long double elapsed = static_cast<long double>(now_unix_ns) - landed;
  // The landing instant itself still counts as 0.
  if (elapsed < 1) return 0;
  const auto T = corrosion_ns(s.mass);
  if (T <= 0) return 1;
  // Fast at first, then slowing: at mass 0, 1.25 s after landing, t is 0.5 and the result is 1 -
  // 0.125 = 0.875.
  const double t = std::min(1.0L, elapsed / static_cast<long double>(T));
  const double u = 1 - t;
  return 1 - u * u * u;
}

Result<std::string> write_saved_stains(std::uint64_t revision, const std::vector<Stain>& stains,
                                       const std::vector<std::string>& gone,
                                       const std::map<std::string, std::uint64_t>& sequence) {
  Json o = Json::object();
  o["revision"] = revision;
  Json list = Json::array();
  for (const auto& s : stains) list.push_back(stain_json(s));
  o["stains"] = std::move(list);
  // `gone` and `sequence` are left out when empty, while `stains` is written even as an empty
  // list.
  if (!gone.empty()) o["gone"] = gone;
  if (!sequence.empty()) {
    Json seq = Json::object();
    for (const auto& [k, v] : sequence) seq[k] = v;  // std::map: byte order
    o["sequence"] = std::move(seq);
  }
  return write_ordered_json(o);
}

Result<std::unique_ptr<StainField>> StainField::open(StainStore& store, NowMs now) {
  std::unique_ptr<StainField> f(new StainField(store));
  f->now_ = now ? std::move(now) : NowMs(system_now_ms);
  auto bytes = store.stains();
  if (!bytes.ok()) return std::move(bytes).error();
  // No stored text is a valid start: no stains, revision 0, and nothing is written until the first
  // change.
  if (bytes->empty()) return f;
  auto doc = parse_json(*bytes);
  if (!doc.ok()) return std::move(doc).error();
  const Json& j = *doc;
  if (!j.is_object()) return invalid();
  // Filled apart from the field, which takes it over only once the whole document has passed.
  Values v;
  const Json* rev = json_member(j, "revision");
  auto r = rev ? read_u64(*rev) : std::optional<std::uint64_t>();
  if (!r) return invalid();
  v.revision = *r;
  if (const Json* st = json_member(j, "stains"); st && !st->is_null()) {
    if (!st->is_array() || st->size() > kMaxStains) return invalid();
    std::set<std::string> seen;
    for (const auto& e : *st) {
      auto s = read_stain(e);
      if (!s.ok()) return std::move(s).error();
      // Ids must be unique, since `drop` and `clean` act on the first match.
      if (!valid_stain_values(*s) || !seen.insert(s->id).second) return invalid();
      v.stains.push_back(std::move(*s));
    }
  }
  if (const Json* g = json_member(j, "gone"); g && !g->is_null()) {
    if (!g->is_array() || g->size() > kMaxGone) return invalid();
    for (const auto& e : *g) {
      if (!e.is_string() || !stain_id(e.get<std::string>())) return invalid();
      v.gone.push_back(e.get<std::string>());
    }
  }
  if (const Json* q = json_member(j, "sequence"); q && !q->is_null()) {
    if (!q->is_object() || q->size() > kMaxBeings) return invalid();
    for (const auto& [k, e] : q->items()) {
      auto n = read_u64(e);
      if (!being_id(k) || !n || *n < 1 || *n > kMaxSequence) return invalid();
      v.sequence[k] = *n;
    }
  }
  f->v_ = std::move(v);
  return f;
}

// Takes the lock because `drop` reads the clock under it. Unlike `open`, it puts no default in
// place of an empty function, so pass one that can be called.
void StainField::set_clock(NowMs now) {
  std::lock_guard g(mu_);
  now_ = std::move(now);
}

// The caller must hold `mu_` and pass a complete set of values. Memory changes last, after both
// the formatting and the store have succeeded, so callers can return the error without undoing
// anything.
Result<void> StainField::keep_locked(Values next) {
  auto text = write_saved_stains(next.revision, next.stains, next.gone, next.sequence);
  if (!text.ok()) return std::move(text).error();
  auto kept = store_.keep_stains(*text);
  if (!kept.ok()) return kept;
  v_ = std::move(next);
  return {};
}

// The order of the checks decides the answer. Known ids come before the sequence check, so a
// repeated delivery is accepted as "cleaned" or "already" instead of refused as "stale". Only a
// drop that passes them all changes anything.
DropAnswer StainField::drop(const StainDrop& d) {
  std::lock_guard g(mu_);
  DropAnswer a{d.id, false, "", ""};
  if (!stain_id(d.id) || !being_id(d.being) || !fraction(d.mass) || !stain_phase(d.phase) ||
      !fraction(d.x) || !fraction(d.y) || d.monitor.size() > 128 || d.sequence == 0 ||
      d.sequence > kMaxSequence) {
    a.reason = "invalid";
    return a;
  }
  if (std::find(v_.gone.begin(), v_.gone.end(), d.id) != v_.gone.end()) {
    a.accepted = true;
    a.reason = "cleaned";
    return a;
  }
  for (const auto& s : v_.stains) {
    if (s.id == d.id || std::find(s.merged.begin(), s.merged.end(), d.id) != s.merged.end()) {
      a.accepted = true;
      a.reason = "already";
      a.holder = s.id;
      return a;
    }
  }
  auto seq = v_.sequence.find(d.being);
  const std::uint64_t last = seq == v_.sequence.end() ? 0 : seq->second;
  if (last >= d.sequence) {
    a.reason = "stale";
    return a;
  }
  // A being stays in this table after its stains are gone, so the limit counts beings ever
  // accepted; those already listed may go on dropping.
  if (seq == v_.sequence.end() && v_.sequence.size() >= kMaxBeings) {
    a.reason = "full";
    return a;
  }
  Stain fresh{d.id, d.being, d.mass, d.seed, d.phase, {d.monitor, d.x, d.y}, 0,
              d.dropped_at > 0 ? std::min(d.dropped_at, kDroppedAtLimit) : now_(), {}};
  std::size_t k = 0;
  double own = 0, total = 0;
  for (const auto& s : v_.stains) {
    const double ar = stain_area(s.mass, s.cleaned);
    total += ar;
    if (s.being == d.being) {
      ++k;
      own += ar;
    }
  }
  const double area = stain_area(fresh.mass, 0);
  Values next = v_;
  // Counts are taken before adding: a being may reach 16 stains and the list 48.
  if (k <= 15 && next.stains.size() <= 47 && own + area <= 0.25 && total + area <= 0.5) {
    next.stains.push_back(std::move(fresh));
    a.holder = d.id;
  } else {
    std::optional<std::size_t> best;
    double best_d = 0;
    for (std::size_t i = 0; i < next.stains.size(); ++i) {
      const Stain& s = next.stains[i];
      if (s.being != d.being) continue;
      // Two points on one work area are at most about 1.41 apart, so the extra 10 makes any own
      // stain on the drop's monitor win over one elsewhere.
      double dist = std::hypot(s.place.x - d.x, s.place.y - d.y) + (s.place.monitor != d.monitor ? 10 : 0);
      // The strict comparison leaves a tie with the earlier stain.
      if (!best || dist < best_d) {
        best = i;
        best_d = dist;
      }
    }
    // Merging stays within one being, so a being without stains finds no target when the list or
    // the total area is full.
    if (!best) {
      a.reason = "full";
      return a;
    }
    next.stains[*best] = merged_into(next.stains, *best, d);
    a.holder = next.stains[*best].id;
  }
  // Recorded for merges too, so an older sequence number of this being is refused from now on.
  next.sequence[d.being] = d.sequence;
  next.revision += 1;
  if (!keep_locked(std::move(next)).ok()) {
    a.reason = "unsaved";
    a.holder.clear();
    return a;
  }
  a.accepted = true;
  return a;
}

// Adds to the cleaned fraction. Below 1 the stain stays and no record is given; at 1 it is removed
// and `record` describes that.
CleanAnswer StainField::clean(std::string_view id, double amount) {
  std::lock_guard g(mu_);
  CleanAnswer out;
  if (!std::isfinite(amount) || amount <= 0) {
    out.error = Error(std::string(kCleanRefused));
    return out;
  }
  auto it = std::find_if(v_.stains.begin(), v_.stains.end(), [&](const Stain& s) { return s.id == id; });
  if (it == v_.stains.end()) {
    out.error = Error(std::string(kCleanRefused));
    return out;
  }
  const std::size_t at = static_cast<std::size_t>(it - v_.stains.begin());
  const double old = it->cleaned;
  const double now = std::min(1.0, old + amount);
  // Set before any write, so a failed save reports the fraction still in force.
  out.fraction = old;
  Values next = v_;
  if (now < 1) {
    // Saved like any other change, but the revision does not move for partial cleaning.
    next.stains[at].cleaned = now;
    if (auto k = keep_locked(std::move(next)); !k.ok()) {
      out.error = std::move(k).error();
      return out;
    }
    out.fraction = now;
    return out;
  }
  Stain gone = std::move(next.stains[at]);
  next.stains.erase(next.stains.begin() + static_cast<std::ptrdiff_t>(at));
  next.gone.push_back(gone.id);
  // Merged ids are remembered as well; otherwise a repeat of a merged drop would no longer be
  // recognised as cleaned. At most 257 ids come in at once, which fits within the 512 kept.
  next.gone.insert(next.gone.end(), gone.merged.begin(), gone.merged.end());
  keep_last(next.gone, kMaxGone);
  next.revision += 1;
  // Read now because `next` is moved from on the following line.
  const std::uint64_t rev = next.revision;
  if (auto k = keep_locked(std::move(next)); !k.ok()) {
    out.error = std::move(k).error();
    return out;
  }
  out.record = Cleaned{gone.id, gone.id + "-clean", rev, gone.mass};
  out.fraction = 1;
  return out;
}

std::vector<Stain> StainField::all() const {
  std::lock_guard g(mu_);
  return v_.stains;  // value copies: the merged lists are copied too
}

// The revision is that of the whole field, while count and area cover one being; an unknown being
// gives zeros and no error.
StainSummary StainField::state(std::string_view being) const {
  std::lock_guard g(mu_);
  StainSummary s{v_.revision, 0, 0};
  for (const auto& st : v_.stains) {
    if (st.being != being) continue;
    ++s.count;
    s.area += stain_area(st.mass, st.cleaned);
  }
  return s;
}

std::uint64_t StainField::revision() const {
  std::lock_guard g(mu_);
  return v_.revision;
}

}  // namespace quorvel::desk
