#include "runtime/intents/share_routes.hpp"

#include <algorithm>

#include "common/core/text.hpp"
#include "runtime/intents/answer_object.hpp"
#include "runtime/intents/builtin_runner.hpp"

namespace quorvel::intents {
namespace {

bool has_id(const Json& event, std::string_view id) {
  auto it = event.find("id");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace

Result<void> validate_share_id(std::string_view id) {
  if (!is_identifier(id)) return fail("SHARE_ID_INVALID");
  return {};
}

Result<Json> share_inbox(ShareState& share) {
  Json items = Json::array();
  {
    auto g = share.inbox_lock.lock();
    if (!g) return std::move(g).error();
    for (const Json& e : share.inbox) items.push_back(e);
  }
  Json cleanup_errors = Json::array();
  {
    auto g = share.cleanup_errors_lock.lock();
    if (!g) return std::move(g).error();
    for (const auto& [id, err] : share.cleanup_errors)
      cleanup_errors.push_back(sorted_object({{"share_id", id}, {"error", err}}));
  }
  Json store_errors = Json::array();
  {
    auto g = share.store_errors_lock.lock();
    if (!g) return std::move(g).error();
    for (const auto& e : share.store_errors) store_errors.push_back(e);
  }
  // No share store location on this host: every snapshot count is 0.
  const std::size_t count = items.size();
  return sorted_object({{"count", count},
                        {"items", std::move(items)},
                        {"cleanup_pending", 0},
                        {"cleanup_errors", std::move(cleanup_errors)},
                        {"emission_debt", 0},
                        {"emission_errors", Json::array()},
                        {"quarantined", 0},
                        {"quarantine_errors", Json::array()},
                        {"store_errors", std::move(store_errors)}});
}

Result<Json> share_ack(ShareState& share, const std::optional<Json>& params) {
  if (!params) return fail("SHARE_ACK_PARAMS_REQUIRED");
  if (!params->is_object()) return fail("SHARE_ACK_PARAMS_INVALID");
  for (auto it = params->begin(); it != params->end(); ++it)
    if (it.key() != "share_id") return fail("SHARE_ACK_PARAMS_INVALID");
  std::string raw;
  if (auto it = params->find("share_id"); it != params->end() && it->is_string()) raw = it->get<std::string>();
  const std::string id(trim_white_space(raw));
  if (auto v = validate_share_id(id); !v) return std::move(v).error();

  std::string disposition;
  {
    auto op = share.operation_lock.lock();
    if (!op) return std::move(op).error();
    bool in_inbox = false;
    {
      auto g = share.inbox_lock.lock();
      if (!g) return std::move(g).error();
      auto before = share.inbox.size();
      std::erase_if(share.inbox, [&](const Json& e) { return has_id(e, id); });
      in_inbox = share.inbox.size() != before;
    }
    auto g = share.completed_lock.lock();
    if (!g) return std::move(g).error();
    auto& done = share.completed;
    if (in_inbox) {
      std::erase(done, id);
      done.push_back(id);
      while (done.size() > kShareCompletedCap) done.pop_front();
      disposition = "committed";
    } else if (std::find(done.begin(), done.end(), id) != done.end()) {
      disposition = "already_committed";
    } else {
      return fail("SHARE_ACK_UNKNOWN");
    }
  }
  std::size_t remaining = 0;
  {
    auto g = share.inbox_lock.lock();
    if (!g) return std::move(g).error();
    remaining = share.inbox.size();
  }
  return sorted_object({{"acked", true},
                        {"disposition", disposition},
                        {"cleanup", "complete"},
                        {"share_id", id},
                        {"remaining", remaining},
                        {"cleanup_pending", 0}});
}

}  // namespace quorvel::intents
