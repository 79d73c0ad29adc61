#pragma once
// The window's side of feeding: native drops recorded under a token, the
// page's feeding texts heard and answered, the desk aged and shut down.
// Window thread only.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "creature/desk/feeding.hpp"
#include "platform/heldfile/held_file.hpp"

namespace quorvel::desk {

inline constexpr std::int64_t kDropLifeMs = 10'000;
inline constexpr std::size_t kPendingDrops = 8;

// One dropped object: a local path, or nothing when it was not a file.
using DroppedItem = std::optional<std::string>;

struct MouthOptions {
  const Clock* clock = nullptr;                            // system clock when null
  std::function<bool()> residence;                         // inactive when empty
  std::function<void(const std::string& script)> run_script;
  // Checks one path; the held file or a refusal code.
  std::function<std::pair<std::unique_ptr<FeedingFile>, std::string>(const std::string& path)> open;
};

class Mouth {
 public:
  explicit Mouth(MouthOptions options);

  // Inside the native drop: keeps the items and announces the token to the page.
  std::string record_drop(std::vector<DroppedItem> items);
  void hear(std::string_view text);
  void tick();
  void shutdown() { desk_.shutdown(); }
  FeedingDesk& desk() { return desk_; }
  std::size_t pending_drops() const { return drops_.size(); }

 private:
  struct Drop {
    std::string token;
    std::int64_t at = 0;
    std::vector<DroppedItem> items;
  };
  std::optional<Drop> take_drop(const std::string& token);
  std::size_t drop_count(const std::optional<Drop>& drop, const FeedingMessage& m) const;
  std::vector<FeedingEntry> feeding_entries(const FeedingMessage& m);
  std::vector<FeedingItem> feeding_refused(const FeedingMessage& m, const std::string& code);
  void tell(const FeedingReply& reply);
  std::int64_t now() const;

  MouthOptions opt_;
  FeedingDesk desk_;
  std::deque<Drop> drops_;
};

// Opens with the held-file checks against the given roots.
std::function<std::pair<std::unique_ptr<FeedingFile>, std::string>(const std::string&)> held_file_opener(
    std::shared_ptr<const platform::ProtectedRoots> roots);

// The page's feeding callback around a JSON argument.
std::string feeding_script(std::string_view json);

}  // namespace quorvel::desk
