/*
 * Turns HTTP requests into calls on Home and into in-memory replies. Host hands out Routes, either
 * a window without a key or a door bound to an address and a fresh key. Routes::admit judges a
 * request by its head, covering path, method, key and body limit; Routes::serve repeats that
 * judgement, checks the body length and passes the request to one of Host's serve_ methods. Those
 * fill an HttpReply whose first status sticks, unless an error answer replaces the whole reply.
 * Refused records get a 4xx with their text, while other Home failures are logged and answered
 * with a fixed 500.
 */
#include "creature/home/host.hpp"

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/core/random.hpp"
#include "creature/home/device_key.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/log.hpp"
#include "creature/home/pipe_client.hpp"

namespace quorvel::home {
namespace {

// Taken once while the program's statics are set up. It is the zero point for uptime and also the
// modification date given for audio files. Static initialisers in other files may run earlier and
// see zeros.
const std::pair<std::int64_t, std::int64_t> kStart = [] {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::pair<std::int64_t, std::int64_t>(ts.tv_sec, ts.tv_nsec);
}();

// Scripts may use eval but not run inline, while styles may be inline. Anything not listed falls
// back to the page's own origin, so a front file that loads from elsewhere needs a change here.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; media-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
constexpr std::string_view kGroundFailed = "the ground could not answer";
constexpr std::string_view kTooLarge = "request body too large";

// Header names are matched without regard to case. The casts matter because tolower is undefined
// for negative char values.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Headers in with win over those of the same name in out, so an error's text/plain replaces a
// content type chosen earlier. Status, body and the sent flag come from with.
void replace_reply(HttpReply& out, HttpReply with) {
  // Headers set before (Cache-Control, CSP) stay on error answers.
  for (auto& [n, v] : out.headers)
    if (!with.header(n)) with.headers.emplace_back(n, v);
  out = std::move(with);
}

void answer_text(HttpReply& out, int status, std::string_view text) { replace_reply(out, text_reply(status, text)); }

// The detail goes to the log under word, and the client sees just the fixed text.
void answer_failure(HttpReply& out, std::string_view word, const Error& e) {
  log_line(std::string(word) + ": " + e.text);
  answer_text(out, 500, kGroundFailed);
}

// The newline becomes part of the body, so callers pass the JSON without one.
void write_json(HttpReply& out, int status, std::string body) {
  out.set_header("Content-Type", "application/json; charset=utf-8");
  out.write_header(status);
  body.push_back('\n');
  // A large answer is moved in, not copied.
  if (out.body.empty()) out.body = std::move(body);
  else out.body.append(body);
}

// Raw record or "null"; nullopt with a logged line when it is not JSON.
std::optional<std::string> compact_or_null(const std::optional<std::string>& raw) {
  if (!raw) return std::string("null");
  auto c = compact_json(*raw);
  if (!c.ok()) {
    log_line("cannot write JSON response: " + c.error().text);
    return std::nullopt;
  }
  return std::move(c).value();
}

// Matches the constant alone or followed by a colon, a space and some detail. This decides whether
// serve_keep answers 422 with the text or a logged 500.
bool is_refusal(const Error& e) {
  for (std::string_view r : {kNotMemory, kNotCore})
    if (e.text == r || e.text.starts_with(std::string(r) + ": ")) return true;
  return false;
}

// identifier is a view into the path given to classify, so that string must outlive the RouteInfo.
struct RouteInfo {
  bool data = false;  // behind the door
  std::string_view allow = "GET, HEAD";
  bool method_ok = false;
  std::string_view identifier;  // for /database/
};

bool is_get(std::string_view m) { return m == "GET" || m == "HEAD"; }

// method_ok and data are separate answers. GET /memory has an allowed method but is not data, so
// serve() sends it on to serve_front, which finds no extension and answers 404; PUT /memory is
// data and needs the door.
RouteInfo classify(std::string_view method, std::string_view path) {
  RouteInfo i;
  if (path == "/health") {
    i.method_ok = is_get(method);
  } else if (path == "/ground" || path == "/engine") {
    i.data = is_get(method);
    i.method_ok = is_get(method);
  } else if (path == "/memory" || path == "/kept" || path == "/core") {
    i.allow = "GET, HEAD, PUT";
    i.data = method == "PUT";
    i.method_ok = is_get(method) || method == "PUT";
  } else if (path == "/residence") {
    i.allow = "GET, HEAD, POST";
    i.data = method == "POST";
    i.method_ok = is_get(method) || method == "POST";
  } else if (path.starts_with("/database/") && path.find('/', 10) == std::string_view::npos) {
    // The prefix is 10 characters long and the identifier must be a single segment: /database/a/b
    // does not come here but is treated as a front path.
    i.allow = "GET, HEAD, PUT";
    i.data = is_get(method) || method == "PUT";
    i.method_ok = i.data;
    i.identifier = path.substr(10);
  } else {
    i.method_ok = is_get(method);
  }
  return i;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nothing for a cut or non-hex escape. A plus sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: "%4" has size 2 and fails at i = 0, while "%41" passes and
    // gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return std::nullopt;
    int a = unhex(s[i + 1]), b = unhex(s[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return out;
}

// to_chars writes the shortest text that reads back to the same double and uses a point whatever
// the locale, as JSON needs.
std::string format_seconds(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Parses a single "bytes=" range against `size`. -1: ignore the header (whole
// file), -2: unsatisfiable, 0: [from, to] set.
int parse_range(std::string_view h, std::uint64_t size, std::uint64_t& from, std::uint64_t& to) {
  if (!h.starts_with("bytes=")) return -1;
  h.remove_prefix(6);
  // Several ranges in one header are not split up; the whole file is sent instead.
  if (h.find(',') != std::string_view::npos) return -1;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  h = trim(h);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return -1;
  std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  // The whole text must be digits that fit 64 bits; an empty string, a sign, trailing characters
  // or overflow fail.
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, y)) return -1;
    if (y == 0 || size == 0) return -2;
    // A suffix range counts from the end: with size 1000, "-200" gives 800 to 999 and "-5000"
    // gives the whole file. Size 0 was turned away above, so size - 1 cannot wrap.
    from = y >= size ? 0 : size - y;
    to = size - 1;
    return 0;
  }
  if (!num(a, x)) return -1;
  // A reversed range such as 5-3 is malformed and therefore ignored, whereas a start beyond the
  // end is unsatisfiable.
  if (!b.empty() && (!num(b, y) || y < x)) return -1;
  if (x >= size) return -2;
  from = x;
  // to is inclusive and clipped: with size 1000, both "900-" and "900-5000" end at 999.
  to = b.empty() || y >= size ? size - 1 : y;
  return 0;
}

// Accepts just the form that http_date writes. Text left over after GMT fails, and timegm reads
// the fields as UTC whatever the local zone.
std::optional<std::int64_t> parse_http_date(std::string_view s) {
  std::tm tm{};
  std::string t(s);
  const char* end = ::strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::pair<std::int64_t, std::int64_t> start_time() { return kStart; }

// Builds the same answer as the length check in serve(), so a body can be refused from the
// Admission without calling serve().
HttpReply Admission::over_limit() const {
  HttpReply r = text_reply(over_status, over_text);
  if (no_store) r.set_header("Cache-Control", "no-store");
  return r;
}

std::string http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // Fixed English names keep the date correct under any locale, which strftime's names would not.
  // Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

// Returns the first match as a view into this request, valid while its headers are unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Leaves one header of this name, whatever the case of earlier ones. The old one is removed first,
// so value must not be a view into it.
void HttpReply::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  headers.emplace_back(name, value);
}
void HttpReply::remove_header(std::string_view name) {
  std::erase_if(headers, [&](auto& h) { return iequal(h.first, name); });
}
std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}
// The first status wins and later calls do nothing.
void HttpReply::write_header(int code) {
  if (sent) return;
  status = code;
  sent = true;
}
void HttpReply::write(std::string_view bytes) {
  // Writing without a status implies 200; after write_header(206) the 206 stays.
  if (!sent) write_header(200);
  body.append(bytes);
}

HttpReply text_reply(int status, std::string_view text) {
  HttpReply r;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.set_header("X-Content-Type-Options", "nosniff");
  r.write_header(status);
  r.body.assign(text);
  r.body.push_back('\n');
  return r;
}

std::optional<std::string> request_path(std::string_view target, bool decode) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with("/")) return std::nullopt;
  if (!decode) return std::string(target);
  return percent_decode(target);
}

std::optional<std::pair<std::string, std::string>> front_file(std::string_view path) {
  if (path == "/") return std::pair<std::string, std::string>("index.html", "text/html; charset=utf-8");
  if (!path.starts_with("/") || path.size() < 2) return std::nullopt;
  // Clean: no empty, "." or ".." segment, no trailing slash.
  std::string_view rest = path.substr(1);
  // Walks the segments between slashes. "a//b" and "a/" both produce an empty one and are refused.
  for (std::size_t at = 0;;) {
    auto next = rest.find('/', at);
    std::string_view seg = rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  std::string name(rest);
  auto last_slash = name.rfind('/');
  // This is the whole path before the last slash, so the folder rules below match exactly:
  // voice/a.ogg is served, voice/x/a.ogg is not.
  std::string folder = last_slash == std::string::npos ? std::string() : name.substr(0, last_slash);
  auto dot = name.rfind('.');
  // The dot has to be in the last segment; one in a folder name is no extension.
  if (dot == std::string::npos || (last_slash != std::string::npos && dot < last_slash)) return std::nullopt;
  std::string ext = name.substr(dot);
  std::string type;
  // The list decides what may be served at all, not just its type, and it is case-sensitive. A new
  // kind of front file has to be added here or it answers 404.
  if (ext == ".html") type = "text/html; charset=utf-8";
  else if (ext == ".js" || ext == ".mjs") type = "text/javascript; charset=utf-8";
  else if (ext == ".css") type = "text/css; charset=utf-8";
  else if (ext == ".mp3") type = "audio/mpeg";
  else if (ext == ".qvl" && folder == "creature") type = "text/plain; charset=utf-8";
  else if (ext == ".ogg" && folder == "voice") type = "audio/ogg";
  else if (ext == ".ttf" && folder == "fonts") type = "font/ttf";
  else if (ext == ".task" && folder == "vendor/mediapipe") type = "application/octet-stream";
  else if (ext == ".wasm" && folder == "vendor/mediapipe") type = "application/wasm";
  else if (ext == ".json" && (folder == "vendor" || folder == "voice" || name == "simulation/edition.json"))
    type = "application/json; charset=utf-8";
  else return std::nullopt;
  return std::pair<std::string, std::string>(std::move(name), std::move(type));
}

Host::Host(Home& home, const FrontFiles& front) : home_(home), front_(front) {
  const char* iso = std::getenv("QUORVEL_BRINDLOW_ISOLATED");
  isolated_ = iso && std::string_view(iso) == "1";
  // Until another transport is set, calls fail with this code. It begins with BRINDLOW_, so
  // serve_residence passes it on with its 503.
  transport_ = [](std::string_view) -> Result<std::string> {
    return fail("BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed");
  };
}

// Without an address door_open() lets requests through, so these routes ask for no key.
std::shared_ptr<const Routes> Host::window() { return std::shared_ptr<const Routes>(new Routes(*this, {}, {})); }

std::pair<std::shared_ptr<const Routes>, std::string> Host::door(std::string address) {
  // 32 random bytes become a key of 64 hex characters, new for each door. It is returned beside
  // the routes because the client has to send it in X-Brindlow-Key.
  Bytes raw = random_bytes(32);
  std::string key = lower_hex(raw.data(), raw.size());
  return {std::shared_ptr<const Routes>(new Routes(*this, std::move(address), key)), key};
}

bool Routes::door_open(const HttpRequest& r) const {
  if (!address_) return true;
  auto host = r.header("Host");
  // Host must equal the address exactly, including any port, and a missing header is refused.
  if (!host || *host != *address_) return false;
  auto origin = r.header("Origin");
  // Origin may be absent or empty, since browsers leave it off some requests; when present it must
  // name this address.
  if (origin && !origin->empty() && *origin != "http://" + *address_) return false;
  auto key = r.header("X-Brindlow-Key");
  // The lengths must agree first, because the comparison reads key_.size() bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the keys differ, so timing does not tell how much
  // of a guess was right.
  if (!key || key->size() != key_.size()) return false;
  return CRYPTO_memcmp(key->data(), key_.data(), key_.size()) == 0;
}

Admission Routes::admit(const HttpRequest& head) const {
  Admission a;
  a.over_text = std::string(kTooLarge);
  // Routing uses the undecoded path, so an escaped slash in an identifier does not split it into
  // segments.
  auto path = request_path(head.target, false);
  if (!path) {
    a.early = text_reply(400, "unreadable request");
    return a;
  }
  RouteInfo info = classify(head.method, *path);
  // The method is judged before the door, so a wrong method gets 405 even without a key.
  if (!info.method_ok) {
    HttpReply r = text_reply(405, "method not allowed");
    r.set_header("Allow", info.allow);
    a.early = std::move(r);
    return a;
  }
  if (info.data && !door_open(head)) {
    a.early = text_reply(403, "forbidden");
    return a;
  }
  a.no_store = info.data;
  a.keyed = info.data;
  a.takes_body = head.method == "PUT" || head.method == "POST";
  a.database = info.data && !info.identifier.empty();
  if (*path == "/residence") {
    // Checked after the door, so a POST without the key sees 403 rather than this state.
    if (host_.isolated_) {
      HttpReply r = text_reply(503, "BRINDLOW_ISOLATED_HOUSE");
      r.set_header("Cache-Control", "no-store");
      a.early = std::move(r);
      return a;
    }
    a.body_limit = kResidenceLimit;
    a.over_text = "BRINDLOW_TRANSPORT_LIMIT";
  } else if (!info.identifier.empty() || path->starts_with("/database/")) {
    // PUT alone gets the database limit; other methods keep the default.
    if (head.method == "PUT") a.body_limit = kDatabaseBodyLimit;
    a.over_text = "database body too large";
  }
  return a;
}

HttpReply Routes::serve(const HttpRequest& r) const {
  Admission a = admit(r);
  if (a.early) return std::move(*a.early);
  HttpReply out;
  // The dereference relies on admit() having answered unreadable targets already.
  std::string raw_path = *request_path(r.target, false);
  RouteInfo info = classify(r.method, raw_path);
  // Set before any answer is built, because replace_reply then carries it onto error replies too.
  if (info.data) out.set_header("Cache-Control", "no-store");
  if (r.body.size() > a.body_limit) {
    answer_text(out, a.over_status, a.over_text);
    return out;
  }
  if (raw_path == "/health") {
    auto [s, ns] = start_time();
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 to 12.1 it is 2 - 0.8 = 1.2
    // seconds.
    double up = static_cast<double>(now.tv_sec - s) + static_cast<double>(now.tv_nsec - ns) / 1e9;
    std::string body = "{\"booted_at\":";
    append_json_string(body, rfc3339_utc(s, 0, false));
    body += ",\"service\":\"quorvel-brindlow\",\"status\":\"UP\",\"uptime_seconds\":" + format_seconds(up) + "}";
    write_json(out, 200, std::move(body));
  } else if (info.data && raw_path == "/ground") {
    host_.serve_ground(out);
  } else if (info.data && raw_path == "/engine") {
    host_.serve_engine(out);
  } else if (info.data && (raw_path == "/memory" || raw_path == "/kept" || raw_path == "/core")) {
    host_.serve_keep(r, raw_path, out);
  } else if (info.data && raw_path == "/residence") {
    host_.serve_residence(r, out);
  } else if (info.data && raw_path.starts_with("/database/")) {
    // Decoded after routing, so a%2Fb reaches Home as a/b. A broken escape is passed on as "." and
    // Home decides the answer.
    auto id = percent_decode(info.identifier);
    host_.serve_database(r, id ? std::string_view(*id) : std::string_view("."), out);
  } else {
    // An undecodable path becomes empty, which front_file refuses, so the answer is 404.
    auto decoded = request_path(r.target, true);
    host_.serve_front(r, decoded ? std::string_view(*decoded) : std::string_view(), out);
  }
  return out;
}

void Host::serve_ground(HttpReply& out) const {
  auto ground = home_.ground();
  if (!ground.ok()) return answer_failure(out, "ground", ground.error());
  auto memory = home_.memory();
  if (!memory.ok()) return answer_failure(out, "memory", memory.error());
  auto core = home_.core();
  if (!core.ok()) return answer_failure(out, "core", core.error());
  auto c = compact_or_null(*core);
  auto m = compact_or_null(*memory);
  auto t = compact_or_null(std::optional<std::string>(*ground));
  // compact_or_null has already logged the cause, so this answers without a second log entry.
  if (!c || !m || !t) return answer_text(out, 500, kGroundFailed);
  write_json(out, 200, "{\"core\":" + *c + ",\"memory\":" + *m + ",\"territory\":" + *t + "}");
}

void Host::serve_engine(HttpReply& out) const {
  if (!engine_) return answer_text(out, 404, "this build carries no Quorvel engine");
  // A seed that cannot be had is logged and sent as an empty string; the engine is still
  // delivered.
  std::string seed;
  if (auto s = home_.device_seed(); s.ok()) seed = std::move(s).value();
  else log_line("device seed: " + s.error().text);
  std::string body = "{\"code\":";
  append_json_string(body, engine_->code);
  body += ",\"identifier\":";
  append_json_string(body, engine_->identifier);
  body += ",\"key\":";
  append_json_string(body, engine_->key);
  body += ",\"seed\":";
  append_json_string(body, seed);
  body += "}";
  write_json(out, 200, std::move(body));
}

void Host::serve_keep(const HttpRequest& r, std::string_view path, HttpReply& out) const {
  // The last branch stands for /kept, as serve() passes just these three paths.
  Result<void> kept = path == "/memory" ? home_.keep_memory(r.body)
                      : path == "/core" ? home_.keep_core(r.body)
                                        : home_.keep_other(r.body);
  if (!kept) {
    if (is_refusal(kept.error())) return answer_text(out, 422, kept.error().text);
    return answer_failure(out, "keep", kept.error());
  }
  out.write_header(204);
}

void Host::serve_database(const HttpRequest& r, std::string_view identifier, HttpReply& out) const {
  auto failed = [&](const Error& e) {
    // A changed generation is a conflict, 409, and a body that is no database is 422; other errors
    // stay in the log.
    if (e.text == kGenerationChanged) return answer_text(out, 409, e.text);
    if (e.text == kNotDatabase) return answer_text(out, 422, e.text);
    answer_failure(out, "database", e);
  };
  if (r.method == "PUT") {
    auto rev = home_.keep_database(identifier, r.body, r.digest.get());
    if (!rev.ok()) return failed(rev.error());
    std::string body = "{\"revision\":";
    append_json_string(body, *rev);
    body += "}";
    return write_json(out, 200, std::move(body));
  }
  auto answer = home_.database_answer(identifier);
  if (!answer.ok()) return failed(answer.error());
  write_json(out, 200, std::move(answer).value());
}

void Host::serve_residence(const HttpRequest& r, HttpReply& out) const {
  if (r.body.empty()) return answer_text(out, 503, "BRINDLOW_TRANSPORT_LIMIT");
  auto answer = transport_(r.body);
  if (!answer.ok()) {
    const std::string& t = answer.error().text;
    // Texts that begin with BRINDLOW_ are codes meant for the client. Any other is replaced by a
    // general code, so its detail does not leave the host.
    bool public_code = t.starts_with("BRINDLOW_");
    return answer_text(out, 503, public_code ? t : std::string("BRINDLOW_RUNTIME_UNAVAILABLE"));
  }
  // Only a residence on this device counts; without a readable seed none can.
  auto device = device_public(home_);
  if (!device.ok()) log_line("device key: " + device.error().text);
  // No value means the answer says nothing about the state, and the stored flag stays as it was.
  if (auto active = residence_active_after(*answer, device.ok() ? std::string_view(*device) : std::string_view()))
    residence_active_.store(*active);
  // An empty answer is sent as null, because an empty string is not valid JSON.
  auto c = compact_json(answer->empty() ? std::string_view("null") : std::string_view(*answer));
  if (!c.ok()) {
    log_line("cannot write JSON response: " + c.error().text);
    return answer_text(out, 500, kGroundFailed);
  }
  write_json(out, 200, std::move(c).value());
}

void Host::serve_front(const HttpRequest& r, std::string_view path, HttpReply& out) const {
  // Both headers are set before the lookup, so the 404 carries them too.
  out.set_header("X-Content-Type-Options", "nosniff");
  out.set_header("Content-Security-Policy", kCsp);
  auto file = front_file(path);
  auto it = file ? front_.find(file->first) : front_.end();
  if (it == front_.end()) return answer_text(out, 404, "404 page not found");
  out.set_header("Content-Type", file->second);
  out.set_header("Cache-Control", "no-cache");
  std::string_view data = it->second;
  // Date conditions and ranges apply to audio alone; other files go out whole.
  if (!file->second.starts_with("audio/")) {
    out.write(data);
    return;
  }
  std::int64_t modified = start_time().first;
  out.set_header("Accept-Ranges", "bytes");
  out.set_header("Last-Modified", http_date(modified));
  if (auto ius = r.header("If-Unmodified-Since")) {
    auto t = parse_http_date(*ius);
    // A date that cannot be parsed leaves the condition ignored.
    if (t && modified > *t) return out.write_header(412);
  }
  // If-None-Match takes precedence over the date, as HTTP requires, so its presence skips this
  // check.
  if (auto ims = r.header("If-Modified-Since"); ims && !r.header("If-None-Match")) {
    auto t = parse_http_date(*ims);
    if (t && modified <= *t) {
      out.remove_header("Content-Type");
      return out.write_header(304);
    }
  }
  auto range = r.header("Range");
  if (range) {
    if (auto ifr = r.header("If-Range")) {
      auto t = parse_http_date(*ifr);
      // The range holds just for an exact date match. An entity tag does not parse as a date, so
      // the whole file is sent.
      if (!t || *t != modified) range.reset();
    }
  }
  std::uint64_t from = 0, to = 0;
  int kind = range ? parse_range(*range, data.size(), from, to) : -1;
  if (kind == -2) {
    out.set_header("Content-Range", "bytes */" + std::to_string(data.size()));
    out.remove_header("Content-Type");
    return answer_text(out, 416, "requested range not satisfiable");
  }
  if (kind == 0) {
    out.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(data.size()));
    out.write_header(206);
    // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
    out.write(std::string_view(data).substr(from, to - from + 1));
    return;
  }
  out.write(data);
}

}  // namespace quorvel::home
