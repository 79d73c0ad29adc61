#include "creature/desk/feeding.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/core/json.hpp"
#include "common/core/random.hpp"

namespace quorvel::desk {

namespace {

constexpr std::string_view kPrefix = R"({"op":"feeding_)";

Json items_json(const std::vector<FeedingItem>& items) {
  Json a = Json::array();
  for (const auto& i : items) {
    Json o = Json::object();
    o["capability"] = i.capability;
    o["state"] = i.state;
    if (!i.code.empty()) o["code"] = i.code;
    a.push_back(std::move(o));
  }
  return a;
}

bool text_field(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<std::string> encode_feeding_reply(const FeedingReply& r) {
  Json o = Json::object();
  o["op"] = r.op;
  if (!r.nonce.empty()) o["nonce"] = r.nonce;
  if (!r.session.empty()) o["session"] = r.session;
  if (r.limit != 0) o["limit"] = r.limit;
  if (!r.items.empty()) o["items"] = items_json(r.items);
  if (!r.receipts.empty()) o["receipts"] = items_json(r.receipts);
  if (r.mass_hint != 0) o["mass_hint"] = r.mass_hint;
  return write_ordered_json(o);
}

std::optional<FeedingMessage> parse_feeding(std::string_view text) {
  if (!text.starts_with(kPrefix) || text.size() > kFeedingTextLimit) return std::nullopt;
  auto j = parse_json(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  FeedingMessage m;
  if (!text_field(*j, "op", m.op) || !text_field(*j, "nonce", m.nonce) || !text_field(*j, "session", m.session))
    return std::nullopt;
  // The drop and its count are the page's hints about a native drop: a bad
  // one only makes the drop unreadable.
  (void)text_field(*j, "drop", m.drop);
  if (auto c = j->find("count"); c != j->end() && c->is_number_integer()) {
    if (c->is_number_unsigned()) {
      auto u = c->get<std::uint64_t>();
      m.count = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    } else {
      m.count = c->get<std::int64_t>();
    }
  }
  if (auto c = j->find("capabilities"); c != j->end()) {
    if (!c->is_array()) return std::nullopt;
    for (const auto& v : *c) {
      if (!v.is_string()) return std::nullopt;
      m.capabilities.push_back(v.get<std::string>());
    }
  }
  return m;
}

std::string feeding_token() {
  std::uint8_t b[16];
  system_random().fill(MutableByteView(b, sizeof b));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

bool feeding_token_shaped(std::string_view t) {
  return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

double feeding_mass_hint(std::uint64_t bytes) {
  if (bytes == 0) return 0;
  double v = std::min(1.0, std::log2(1.0 + static_cast<double>(bytes)) / 40.0);
  return std::round(v * 1000.0) / 1000.0;
}

std::int64_t FeedingDesk::now() const {
  // Session ages are durations: the monotonic clock does not jump.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic().time_since_epoch()).count();
}

bool FeedingDesk::open() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_ && !current_->receipts;
}

std::size_t FeedingDesk::held() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!current_) return 0;
  return static_cast<std::size_t>(std::count_if(current_->entries.begin(), current_->entries.end(),
                                                [](const FeedingEntry& e) { return e.file != nullptr; }));
}

FeedingReply FeedingDesk::begin(const std::string& nonce, std::vector<FeedingEntry> entries) {
  std::lock_guard<std::mutex> g(mu_);
  FeedingReply reply{.op = "feeding_begun", .nonce = nonce};
  if (current_ && !current_->receipts && !aged(*current_)) {
    for (auto& e : entries) {
      if (e.file) e.file->release();
      reply.items.push_back({e.capability, "rejected", "busy"});
    }
    return reply;
  }
  if (current_ && !current_->receipts) close_locked("expired");
  Session s{.id = feeding_token(), .opened = now(), .entries = std::move(entries)};
  reply.session = s.id;
  for (const auto& e : s.entries) {
    if (e.file) reply.items.push_back({e.capability, "eligible", ""});
    else reply.items.push_back({e.capability, "rejected", e.code});
  }
  current_ = std::move(s);
  return reply;
}

FeedingReply FeedingDesk::receipts_reply(const std::string& session) const {
  FeedingReply reply{.op = "feeding_receipts", .session = session};
  if (current_ && current_->id == session && current_->receipts) {
    reply.receipts = *current_->receipts;
    reply.mass_hint = current_->mass_hint;
  }
  return reply;
}

FeedingReply FeedingDesk::commit(const std::string& session, const std::vector<std::string>& capabilities) {
  std::lock_guard<std::mutex> g(mu_);
  if (!current_ || current_->id != session) {
    FeedingReply reply{.op = "feeding_receipts", .session = session};
    for (const auto& c : capabilities) reply.receipts.push_back({c, "rejected", "expired"});
    return reply;
  }
  auto& s = *current_;
  if (!s.receipts && aged(s)) close_locked("expired");
  if (!s.receipts) {
    std::set<std::string_view> chosen(capabilities.begin(), capabilities.end());
    std::vector<FeedingItem> receipts;
    std::uint64_t total = 0;
    for (auto& e : s.entries) {
      FeedingItem r{e.capability, "rejected", e.code};
      if (e.file) {
        if (chosen.contains(e.capability)) {
          auto size = e.file->size();
          auto out = e.file->remove();
          r.state = out.state;
          r.code = out.code;
          if (out.state == "deleted" && total <= UINT64_MAX - size) total += size;
        } else {
          e.file->release();
          r.code = "declined";
        }
        e.file.reset();
      }
      receipts.push_back(std::move(r));
    }
    s.receipts = std::move(receipts);
    s.mass_hint = feeding_mass_hint(total);
  }
  return receipts_reply(session);
}

FeedingReply FeedingDesk::refuse(const std::string& session, const std::string& code) {
  std::lock_guard<std::mutex> g(mu_);
  if (current_ && current_->id == session && !current_->receipts) close_locked(code);
  return receipts_reply(session);
}

FeedingReply FeedingDesk::cancel(const std::string& session) { return refuse(session, "cancelled"); }

std::optional<FeedingReply> FeedingDesk::tick() {
  std::lock_guard<std::mutex> g(mu_);
  if (!current_ || current_->receipts || !aged(*current_)) return std::nullopt;
  close_locked("expired");
  FeedingReply reply{.op = "feeding_receipts", .session = current_->id};
  reply.receipts = *current_->receipts;
  return reply;
}

void FeedingDesk::shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  if (current_ && !current_->receipts) close_locked("cancelled");
}

void FeedingDesk::close_locked(const std::string& code) {
  std::vector<FeedingItem> receipts;
  for (auto& e : current_->entries) {
    if (e.file) {
      e.file->release();
      e.file.reset();
      receipts.push_back({e.capability, "rejected", code});
    } else {
      receipts.push_back({e.capability, "rejected", e.code});
    }
  }
  current_->receipts = std::move(receipts);
}

}  // namespace quorvel::desk
