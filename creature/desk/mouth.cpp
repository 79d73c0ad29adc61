#include "creature/desk/mouth.hpp"

#include <algorithm>

namespace quorvel::desk {

namespace {

class HeldFeedingFile final : public FeedingFile {
 public:
  explicit HeldFeedingFile(std::unique_ptr<platform::HandleFile> f) : f_(std::move(f)) {}
  void release() override { f_->release(); }
  Outcome remove() override {
    auto o = f_->remove();
    return {o.state, o.code};
  }
  std::uint64_t size() override { return f_->size(); }

 private:
  std::unique_ptr<platform::HandleFile> f_;
};

}  // namespace

std::function<std::pair<std::unique_ptr<FeedingFile>, std::string>(const std::string&)> held_file_opener(
    std::shared_ptr<const platform::ProtectedRoots> roots) {
  return [roots = std::move(roots)](const std::string& path) {
    auto r = platform::open_for_feeding(path, roots);
    std::unique_ptr<FeedingFile> f;
    if (r.file) f = std::make_unique<HeldFeedingFile>(std::move(r.file));
    return std::make_pair(std::move(f), std::move(r.code));
  };
}

std::string feeding_script(std::string_view json) {
  return "globalThis.brindlow_feeding && globalThis.brindlow_feeding(" + std::string(json) + ")";
}

Mouth::Mouth(MouthOptions options) : opt_(std::move(options)), desk_(opt_.clock ? *opt_.clock : system_clock()) {}

std::int64_t Mouth::now() const {
  const Clock& c = opt_.clock ? *opt_.clock : system_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.monotonic().time_since_epoch()).count();
}

std::string Mouth::record_drop(std::vector<DroppedItem> items) {
  if (items.size() > kFeedingEntryCap) items.resize(kFeedingEntryCap);
  Drop d{.token = feeding_token(), .at = now(), .items = std::move(items)};
  std::size_t n = d.items.size();
  std::string token = d.token;
  drops_.push_back(std::move(d));
  // Drops the page never claims are forgotten, oldest first.
  while (drops_.size() > kPendingDrops) drops_.pop_front();
  if (opt_.run_script)
    opt_.run_script(feeding_script(R"({"op":"feeding_dropped","drop":")" + token + R"(","count":)" +
                                   std::to_string(n) + "}"));
  return token;
}

std::optional<Mouth::Drop> Mouth::take_drop(const std::string& token) {
  auto t = now();
  std::erase_if(drops_, [&](const Drop& d) { return t - d.at > kDropLifeMs; });
  if (token.empty()) return std::nullopt;
  auto it = std::find_if(drops_.begin(), drops_.end(), [&](const Drop& d) { return d.token == token; });
  if (it == drops_.end()) return std::nullopt;
  auto d = std::move(*it);
  drops_.erase(it);
  return d;
}

// A live drop counts what the user dropped; a dead one what the page says,
// answered as unreadable objects.
std::size_t Mouth::drop_count(const std::optional<Drop>& drop, const FeedingMessage& m) const {
  if (drop) return drop->items.size();
  if (!m.count || *m.count < 0 || *m.count > static_cast<std::int64_t>(kFeedingEntryCap)) return 0;
  return static_cast<std::size_t>(*m.count);
}

std::vector<FeedingEntry> Mouth::feeding_entries(const FeedingMessage& m) {
  auto drop = take_drop(m.drop);
  std::size_t n = drop_count(drop, m);
  std::vector<FeedingEntry> entries;
  for (std::size_t j = 0; j < n && j < kFeedingEntryCap; ++j) {
    FeedingEntry e{.capability = feeding_token()};
    if (n > kFeedingLimit) {
      e.code = "too_many";
    } else {
      e.code = "virtual";
      if (drop && drop->items[j] && opt_.open) {
        auto [file, code] = opt_.open(*drop->items[j]);
        e.file = std::move(file);
        e.code = e.file ? "" : code;
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<FeedingItem> Mouth::feeding_refused(const FeedingMessage& m, const std::string& code) {
  auto drop = take_drop(m.drop);
  std::size_t n = std::min(drop_count(drop, m), kFeedingEntryCap);
  std::vector<FeedingItem> items;
  for (std::size_t j = 0; j < n; ++j) items.push_back({feeding_token(), "rejected", code});
  return items;
}

void Mouth::tell(const FeedingReply& reply) {
  auto json = encode_feeding_reply(reply);
  if (json.ok() && opt_.run_script) opt_.run_script(feeding_script(*json));
}

void Mouth::hear(std::string_view text) {
  auto m = parse_feeding(text);
  if (!m) return;
  bool resident = opt_.residence && opt_.residence();
  if (m->op == "feeding_probe") {
    tell({.op = "feeding_ready", .limit = static_cast<std::int64_t>(kFeedingLimit)});
  } else if (m->op == "feeding_begin") {
    if (!feeding_token_shaped(m->nonce)) return;
    if (resident) {
      tell(desk_.begin(m->nonce, feeding_entries(*m)));
    } else {
      tell({.op = "feeding_begun", .nonce = m->nonce, .items = feeding_refused(*m, "residence")});
    }
  } else if (m->op == "feeding_commit") {
    if (!feeding_token_shaped(m->session) || m->capabilities.size() > kFeedingLimit) return;
    tell(resident ? desk_.commit(m->session, m->capabilities) : desk_.refuse(m->session, "residence"));
  } else if (m->op == "feeding_cancel") {
    if (!feeding_token_shaped(m->session)) return;
    tell(desk_.cancel(m->session));
  }
}

void Mouth::tick() {
  if (auto r = desk_.tick()) tell(*r);
}

}  // namespace quorvel::desk
