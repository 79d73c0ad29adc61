#pragma once
// The feeding desk: files dropped on the creature's body are checked, held,
// offered to the page as opaque capabilities, and eaten (deleted for good)
// only when the page commits them. No path, name or byte reaches the page.
// Every operation runs under the desk's mutex on the window thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/result.hpp"

namespace quorvel::desk {

inline constexpr std::size_t kFeedingLimit = 64;       // items a drop may offer
inline constexpr std::size_t kFeedingEntryCap = 256;   // items answered at most
inline constexpr std::size_t kFeedingTextLimit = 65536;
inline constexpr std::int64_t kFeedingSessionMs = 60'000;

// A held file as the desk uses it.
class FeedingFile {
 public:
  virtual ~FeedingFile() = default;
  virtual void release() = 0;
  struct Outcome {
    std::string state, code;
  };
  virtual Outcome remove() = 0;
  virtual std::uint64_t size() = 0;
};

struct FeedingItem {
  std::string capability, state, code;
  bool operator==(const FeedingItem&) const = default;
};

struct FeedingReply {
  std::string op, nonce, session;
  std::int64_t limit = 0;
  std::vector<FeedingItem> items, receipts;
  double mass_hint = 0;
};
// Keys in a fixed order, empty fields left out.
Result<std::string> encode_feeding_reply(const FeedingReply& reply);

struct FeedingMessage {
  std::string op, nonce, session, drop;
  std::vector<std::string> capabilities;
  std::optional<std::int64_t> count;  // an integer count only
};
// Only texts that begin exactly with {"op":"feeding_, fit the limit and decode.
std::optional<FeedingMessage> parse_feeding(std::string_view text);

// 32 lower-case hex characters from the system's random source.
std::string feeding_token();
bool feeding_token_shaped(std::string_view t);
// min(1, log2(1 + bytes) / 40) to three decimals; 0 for 0 bytes.
double feeding_mass_hint(std::uint64_t bytes);

struct FeedingEntry {
  std::string capability;
  std::unique_ptr<FeedingFile> file;
  std::string code;
};

class FeedingDesk {
 public:
  explicit FeedingDesk(const Clock& clock) : clock_(clock) {}

  FeedingReply begin(const std::string& nonce, std::vector<FeedingEntry> entries);
  FeedingReply commit(const std::string& session, const std::vector<std::string>& capabilities);
  FeedingReply refuse(const std::string& session, const std::string& code);
  FeedingReply cancel(const std::string& session);
  // An open session that reached its age: closed, and its receipts to be told.
  std::optional<FeedingReply> tick();
  // The window closes: an open session is cancelled, nothing told or deleted.
  void shutdown();

  // Seen by tests.
  bool open() const;
  std::size_t held() const;

 private:
  struct Session {
    std::string id;
    std::int64_t opened = 0;
    std::vector<FeedingEntry> entries;
    std::optional<std::vector<FeedingItem>> receipts;
    double mass_hint = 0;
  };
  std::int64_t now() const;
  bool aged(const Session& s) const { return now() - s.opened >= kFeedingSessionMs; }
  void close_locked(const std::string& code);
  FeedingReply receipts_reply(const std::string& session) const;

  const Clock& clock_;
  mutable std::mutex mu_;
  std::optional<Session> current_;
};

}  // namespace quorvel::desk
