#pragma once
// The routes of the creature page: its files, ground, databases, engine
// identity, residence and health. The same table serves the in-process window
// (no check) and the loopback door (Host, Origin and a per-run key).
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.hpp"
#include "creature/home/body_digest.hpp"
#include "creature/home/home.hpp"

namespace quorvel::home {

inline constexpr std::size_t kBodyLimit = 16777216;
inline constexpr std::size_t kDatabaseBodyLimit = 201326592;
inline constexpr std::size_t kResidenceLimit = 262144;

struct HttpRequest {
  std::string method;
  std::string target;  // origin form "/path?query" or an absolute URI
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Hashes of the body's large strings, worked out as it arrived (the door
  // makes one for a large database PUT); it reads `body`'s bytes in place.
  std::shared_ptr<const BodyDigest> digest;

  // First value of a header (names compared without case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  bool sent = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
  // Only the first call counts.
  void write_header(int code);
  void write(std::string_view bytes);
};

// Status, "text/plain; charset=utf-8", nosniff, and the text with a line end.
HttpReply text_reply(int status, std::string_view text);

// A page file's bytes: a text of its own, or a view of the program's read-only
// data, which stays on disk until a request reads it.
class FrontText {
 public:
  FrontText() : FrontText(std::string()) {}
  FrontText(std::string text) : owned_(std::make_shared<const std::string>(std::move(text))), view_(*owned_) {}
  FrontText(const char* text) : FrontText(std::string(text)) {}
  // `bytes` must outlive every copy.
  static FrontText borrowed(std::string_view bytes) { return FrontText(bytes); }

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool operator==(std::string_view other) const { return view_ == other; }

 private:
  explicit FrontText(std::string_view bytes) : view_(bytes) {}
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

// The page's files by name ("index.html", "creature/life.qvl", ...).
using FrontFiles = std::map<std::string, FrontText, std::less<>>;

// The allowed page file for a request path: its name and content type.
std::optional<std::pair<std::string, std::string>> front_file(std::string_view path);

// What the server does after reading a request's header.
struct Admission {
  std::optional<HttpReply> early;  // answer at once, read no body
  std::size_t body_limit = kBodyLimit;
  int over_status = 413;
  std::string over_text;
  bool no_store = false;  // a data route: its answers carry Cache-Control no-store
  bool keyed = false;     // passed the door check (a data route)
  bool takes_body = false;  // a PUT or POST route; the others read no body
  bool database = false;  // a keyed request naming one database

  // The answer to a body over the limit.
  HttpReply over_limit() const;
};

// Identity of the built-in engine; absent in a build without one.
struct EngineIdentity {
  std::string code, identifier, key;
};

class Host;

class Routes {
 public:
  // Runs after the header, before any body byte.
  Admission admit(const HttpRequest& head) const;
  // The whole request (its body within the admitted limit).
  HttpReply serve(const HttpRequest& request) const;

 private:
  friend class Host;
  Routes(Host& host, std::optional<std::string> address, std::string key)
      : host_(host), address_(std::move(address)), key_(std::move(key)) {}
  bool door_open(const HttpRequest& r) const;

  Host& host_;
  std::optional<std::string> address_;  // set on door handlers
  std::string key_;
};

class Host {
 public:
  // The residence exchange; until the pipe client exists it reports the
  // runtime as closed.
  using ResidenceTransport = std::function<Result<std::string>(std::string_view request)>;

  Host(Home& home, const FrontFiles& front);

  std::shared_ptr<const Routes> window();
  // Handler behind the door for "host:port" and its fresh 64-hex key.
  std::pair<std::shared_ptr<const Routes>, std::string> door(std::string address);
  bool residence_active() const { return residence_active_.load(); }

  void set_engine(std::optional<EngineIdentity> e) { engine_ = std::move(e); }
  void set_residence_transport(ResidenceTransport t) { transport_ = std::move(t); }

 private:
  friend class Routes;
  void serve_ground(HttpReply& out) const;
  void serve_engine(HttpReply& out) const;
  void serve_database(const HttpRequest& r, std::string_view identifier, HttpReply& out) const;
  void serve_keep(const HttpRequest& r, std::string_view path, HttpReply& out) const;
  void serve_residence(const HttpRequest& r, HttpReply& out) const;
  void serve_front(const HttpRequest& r, std::string_view path, HttpReply& out) const;

  Home& home_;
  const FrontFiles& front_;
  bool isolated_;
  std::optional<EngineIdentity> engine_;
  ResidenceTransport transport_;
  mutable std::atomic<bool> residence_active_{false};
};

// The request path without query, percent-decoded; nullopt when malformed.
std::optional<std::string> request_path(std::string_view target, bool decode = true);
std::string http_date(std::int64_t unix_seconds);
// Seconds and nanoseconds of the process start (UTC wall clock).
std::pair<std::int64_t, std::int64_t> start_time();

}  // namespace quorvel::home
