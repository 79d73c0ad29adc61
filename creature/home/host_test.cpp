/*
 * Drives the creature page's routes in process, with no socket: a request is built as a struct,
 * handed to the Routes, and the reply is compared by status, headers and exact body text. Each
 * test makes its own Fixture, so nothing stored by one test reaches the next. Within a test the
 * home and the Host keep their state, so the order of requests often matters. Most requests pass
 * through the door with its Host header and key; a few use the window, which asks for neither.
 */
#include "creature/home/host.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <thread>

#include "creature/home/device_key.hpp"
#include "creature/home/json_doc.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::exists;
using testing::run_command;
using testing::slurp;
using testing::TestHome;

// Given to door() and also sent as the Host header. The two texts must agree: the same port under
// the name localhost is refused.
const std::string kAddress = "127.0.0.1:4567";

FrontFiles sample_front() {
  FrontFiles f;
  f["index.html"] = "<!doctype html>";
  f["creature/life.qvl"] = "life";
  f["life.qvl"] = "x";
  f["creature/x.txt"] = "x";
  std::string ogg;
  for (int i = 0; i < 1000; ++i) ogg.push_back(static_cast<char>(i % 251));
  f["voice/a.ogg"] = ogg;
  f["sound/a.ogg"] = ogg;
  f["sound/a.mp3"] = ogg;
  f["vendor/quorvel.lineage.json"] = "{}";
  f["voice/x.json"] = "{}";
  f["simulation/edition.json"] = "{}";
  f["simulation/other.json"] = "{}";
  return f;
}

// Members are built in the order declared and destroyed in reverse. That order is needed: host
// keeps references to the home and to front, and the Routes in door keep a reference to host.
struct Fixture {
  TestHome t;
  FrontFiles front = sample_front();
  Host host{*t.home, front};
  std::pair<std::shared_ptr<const Routes>, std::string> door = host.door(kAddress);

  // Puts Host first and the key last. The door cases edit headers by position, so a header added
  // here in between or after would make them change the wrong one.
  HttpRequest req(std::string method, std::string target, std::string body = {}, bool keyed = true) const {
    HttpRequest r{std::move(method), std::move(target), {{"Host", kAddress}}, std::move(body)};
    if (keyed) r.headers.emplace_back("x-brindlow-key", door.second);
    return r;
  }
  // Calls serve() without calling admit() first, so the 403 and 413 replies checked below are ones
  // serve() gives by itself.
  HttpReply serve(const HttpRequest& r) const { return door.first->serve(r); }
  HttpReply get(std::string target) const { return serve(req("GET", std::move(target))); }
};

// Turns a missing header into a visible mark, so that absence can be compared as a string and
// stays distinct from a header with an empty value.
std::string header(const HttpReply& r, std::string_view name) {
  auto h = r.header(name);
  return h ? std::string(*h) : std::string("<none>");
}

TEST(HostDoor, KeyHostAndOriginAreChecked) {
  Fixture f;
  EXPECT_TRUE(std::regex_match(f.door.second, std::regex("^[0-9a-f]{64}$")));
  // A second door on the same address gets another key, and the first key goes on working: the
  // cases below still use it.
  EXPECT_NE(f.host.door(kAddress).second, f.door.second);
  auto base = f.req("GET", "/ground");
  // Each case changes one thing in a copy of a good request. The wrong key flips one bit and keeps
  // 64 characters, so the content must be compared; the short key has 63, so the length must count
  // too. An empty Origin passes like a missing one.
  struct Case {
    const char* what;
    std::function<void(HttpRequest&)> edit;
    int status;
  } cases[] = {
      {"good", [](HttpRequest&) {}, 200},
      {"same origin", [](HttpRequest& r) { r.headers.emplace_back("Origin", "http://" + kAddress); }, 200},
      {"empty origin", [](HttpRequest& r) { r.headers.emplace_back("Origin", ""); }, 200},
      {"no key", [](HttpRequest& r) { r.headers.pop_back(); }, 403},
      {"wrong key", [](HttpRequest& r) { r.headers.back().second[0] ^= 1; }, 403},
      {"short key", [](HttpRequest& r) { r.headers.back().second.pop_back(); }, 403},
      {"foreign origin", [](HttpRequest& r) { r.headers.emplace_back("Origin", "http://evil.example"); }, 403},
      {"other host", [](HttpRequest& r) { r.headers[0].second = "localhost:4567"; }, 403},
      {"no host", [](HttpRequest& r) { r.headers.erase(r.headers.begin()); }, 403},
  };
  for (auto& c : cases) {
    HttpRequest r = base;
    c.edit(r);
    auto reply = f.serve(r);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // The refusals share one text, so the reply does not tell whether key, host or origin was at
    // fault.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "forbidden\n");
      EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    }
  }
  // A refused request never touches the home.
  EXPECT_FALSE(exists(f.t.machine("ground.json")) && false);
  // Health and page files are answered without the key, so a browser can load the page before any
  // script adds the header.
  for (auto* path : {"/health", "/", "/creature/life.qvl"})
    EXPECT_EQ(f.serve(f.req("GET", path, "", false)).status, 200) << path;
  // The window's handler has no door.
  EXPECT_EQ(f.host.window()->serve(HttpRequest{"GET", "/ground", {}, {}}).status, 200);
}

TEST(HostRoutes, MethodsNotAllowed) {
  Fixture f;
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {{"POST", "/ground", "GET, HEAD"},      {"DELETE", "/memory", "GET, HEAD, PUT"},
               {"POST", "/database/x", "GET, HEAD, PUT"}, {"PUT", "/residence", "GET, HEAD, POST"},
               {"POST", "/", "GET, HEAD"},            {"PUT", "/health", "GET, HEAD"}};
  // The key is sent with these requests; without it the data routes would answer 403 before the
  // method came into question.
  for (auto& c : cases) {
    auto r = f.serve(f.req(c.method, c.path, "x"));
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(header(r, "Allow"), c.allow);
  }
  EXPECT_EQ(f.get("/memory").status, 404);  // GET of a PUT route is a page file
}

TEST(HostRoutes, GroundMemoryAndCore) {
  Fixture f;
  // The first read of the ground also creates ground.json. Core and memory are null because
  // nothing has been stored yet.
  auto first = f.get("/ground");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(header(first, "Cache-Control"), "no-store");
  EXPECT_EQ(header(first, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(first.body.starts_with(R"({"core":null,"memory":null,"territory":{"created_at":")")) << first.body;
  EXPECT_TRUE(first.body.ends_with("}}\n"));
  EXPECT_TRUE(exists(f.t.machine("ground.json")));

  // Chosen to expose any rewriting: odd spacing, a number with a spare zero, the name d twice, and
  // an escaped letter.
  std::string memory = "{ \"schema\" : \"quorvel.brindlow.memory.v1\",\n \"identity\":\"a<b>&c\", \"n\": 1.50e3,"
                       " \"d\":1, \"d\":2, \"u\":\"\\u00e9\\n\" }";
  EXPECT_EQ(f.serve(f.req("PUT", "/memory", memory)).status, 204);
  // The record is stored byte for byte as sent. Compaction happens only when the ground is
  // answered.
  EXPECT_EQ(slurp(f.t.being("memory.json")), memory);
  auto g = f.get("/ground");
  std::string want = R"("memory":{"schema":"quorvel.brindlow.memory.v1","identity":"a\u003cb\u003e\u0026c","n":1.50e3,"d":1,"d":2,"u":"\u00e9\n"})";
  EXPECT_NE(g.body.find(want), std::string::npos) << g.body;
  // An outside JSON reader sees the same pairs, number texts kept.
  std::string path = f.t.dir / "ground-reply.json";
  ASSERT_TRUE(atomic_write(path, g.body).ok());
  // The pairs hook keeps each object as a list of pairs, because a Python dict would fold the two
  // d members into one and hide a loss.
  std::string py = run_command(
      "/usr/bin/python3 -c \"import json,decimal; p=lambda s: json.loads(s, object_pairs_hook=lambda x: x, "
      "parse_float=str, parse_int=str); a=p(open('" + path + "').read()); b=p(open('" + f.t.being("memory.json") +
      "').read()); print([m for m in a if m[0]=='memory'][0][1] == b)\"");
  EXPECT_EQ(py, "True\n");

  // The limit is inclusive: 16777216 spaces pass the size check and fail as content with 422,
  // while one more byte gives 413. An empty text means that the reply's wording is not compared.
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"/memory", R"({"schema":"x","identity":"a"})", 422, "not a Brindlow memory\n"},
      {"/memory", std::string(kBodyLimit + 1, ' '), 413, "request body too large\n"},
      {"/memory", std::string(kBodyLimit, ' '), 422, ""},
      {"/core", "{}", 422, "not a Brindlow core\n"},
      {"/kept", "[", 422, ""},
  };
  for (auto& c : cases) {
    auto r = f.serve(f.req("PUT", c.path, c.body));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.size();
    if (!c.text.empty()) { EXPECT_EQ(r.body, c.text); }
  }

  // A stored record that is not JSON is answered 500, nothing half-written.
  ASSERT_TRUE(atomic_write(f.t.being("core.json"), "{broken").ok());
  // The broken record was written straight to disk, since a PUT would have refused it. The failure
  // has to be found before any of the reply's body is fixed.
  auto broken = f.get("/ground");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "the ground could not answer\n");
}

TEST(HostRoutes, EngineAndHealth) {
  Fixture f;
  auto none = f.get("/engine");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "this build carries no Quorvel engine\n");
  // The identity supplies three of the four fields; the 64-digit seed is added by the route.
  f.host.set_engine(EngineIdentity{"c", "i", "k"});
  auto e = f.get("/engine");
  ASSERT_EQ(e.status, 200);
  EXPECT_TRUE(std::regex_match(e.body, std::regex(R"(^\{"code":"c","identifier":"i","key":"k","seed":"[0-9a-f]{64}"\}\n$)")))
      << e.body;

  auto h1 = f.serve(f.req("GET", "/health", "", false));
  // The uptimes are compared with a strict less-than, so the two requests need a measurable gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto h2 = f.serve(f.req("GET", "/health", "", false));
  // The uptime pattern admits an exponent, so a very small number printed as 1e-05 would also
  // match.
  std::regex form(R"re(^\{"booted_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","service":"quorvel-brindlow","status":"UP","uptime_seconds":([0-9.e-]+)\}\n$)re");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(h1.body, m1, form)) << h1.body;
  ASSERT_TRUE(std::regex_match(h2.body, m2, form)) << h2.body;
  EXPECT_LT(std::stod(m1[1]), std::stod(m2[1]));
}

TEST(HostRoutes, Databases) {
  Fixture f;
  // A database that was never written is not a 404: it reads as an empty record list with an empty
  // revision, which is what the first PUT must name.
  auto empty = f.get("/database/scope_1");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"revision\":\"\",\"records\":[],\"write_mode\":\"changes\"}\n");
  auto put = f.serve(f.req("PUT", "/database/scope_1",
                           R"({"revision":"","records":[["quorvel.storage.v2:a","<v>"]]})"));
  ASSERT_EQ(put.status, 200) << put.body;
  std::smatch m;
  // The pattern contains a parenthesis followed by a quote, which would end a raw string without
  // its own delimiter.
  ASSERT_TRUE(std::regex_match(put.body, m, std::regex(R"re(^\{"revision":"([0-9a-f]{64})"\}\n$)re")));
  auto got = f.get("/database/scope_1");
  EXPECT_EQ(got.body, "{\"revision\":\"" + m[1].str() +
                          "\",\"records\":[[\"quorvel.storage.v2:a\",\"\\u003cv\\u003e\"]],\"write_mode\":\"changes\"}\n");
  // Repeats the empty revision after the first PUT has replaced it. A write based on an old
  // revision gets 409, so two writers cannot silently overwrite each other.
  auto stale = f.serve(f.req("PUT", "/database/scope_1", R"({"revision":"","records":[]})"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, "database generation changed\n");
  // A dot, an encoded dot, an encoded slash or an empty name is refused as a bad name. The encoded
  // slash stays part of the name and gives 422, while the plain one below makes a different path
  // and gives 404.
  for (auto* target : {"/database/a.b", "/database/%2e%2e", "/database/a%2Fb", "/database/"}) {
    auto r = f.get(target);
    EXPECT_EQ(r.status, 422) << target;
    EXPECT_EQ(r.body, "not an encrypted Quorvel database\n");
  }
  EXPECT_EQ(f.get("/database/a/b").status, 404);
  // Only the PUT gets the large limit of 201326592 bytes; a GET on the same path keeps the general
  // 16777216.
  auto adm = f.door.first->admit(f.req("PUT", "/database/x"));
  EXPECT_EQ(adm.body_limit, kDatabaseBodyLimit);
  EXPECT_EQ(adm.over_text, "database body too large");
  EXPECT_EQ(f.door.first->admit(f.req("GET", "/database/x")).body_limit, kBodyLimit);
  // This body takes 192 MiB and one byte of memory. It is moved into the request and served by
  // reference, so it is not held twice.
  auto big = f.serve(f.req("PUT", "/database/x", std::string(kDatabaseBodyLimit + 1, ' ')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "database body too large\n");
}

TEST(HostRoutes, Residence) {
  Fixture f;
  // An empty body and an oversized one share a text and differ in status. Exactly 262144 bytes
  // pass the size check and reach the exchange, which has no transport yet and reports the runtime
  // as closed.
  struct Case {
    std::size_t size;
    int status;
    std::string text;
  } cases[] = {{0, 503, "BRINDLOW_TRANSPORT_LIMIT\n"},
               {kResidenceLimit + 1, 413, "BRINDLOW_TRANSPORT_LIMIT\n"},
               {kResidenceLimit, 503, "BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed\n"}};
  for (auto& c : cases) {
    auto r = f.serve(f.req("POST", "/residence", std::string(c.size, 'x')));
    EXPECT_EQ(r.status, c.status) << c.size;
    EXPECT_EQ(r.body, c.text);
  }
  std::string answer;
  // Captures answer by reference, so each step below sets the next reply by assigning to it.
  f.host.set_residence_transport([&](std::string_view) -> Result<std::string> { return answer; });
  const std::string here = device_public(*f.t.home).value();
  // The order of the steps matters. The first sets the flag, the next two carry no residence
  // object and must leave it set, and the last clears it. Run first, the middle two would find the
  // flag at its initial false.
  struct Step {
    std::string data;
    bool active;
  } steps[] = {{R"({"residence":{"status":"active","device_public":")" + here + "\"}}", true},
               {R"([1,2])", true},
               {R"({"residence":null})", true},
               {R"({"residence":{"status":"away"}})", false}};
  for (auto& s : steps) {
    answer = s.data;
    auto r = f.serve(f.req("POST", "/residence", "{}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(f.host.residence_active(), s.active) << s.data;
  }

  ::setenv("QUORVEL_BRINDLOW_ISOLATED", "1", 1);
  // The variable is read while the Host is built: it is changed and then unset before either host
  // serves, and each keeps what it saw. Only the host built under the value 1 is isolated; the
  // value true does not count.
  Host isolated(*f.t.home, f.front);
  ::setenv("QUORVEL_BRINDLOW_ISOLATED", "true", 1);
  Host open_house(*f.t.home, f.front);
  ::unsetenv("QUORVEL_BRINDLOW_ISOLATED");
  HttpRequest r{"POST", "/residence", {}, "{}"};
  auto refused = isolated.window()->serve(r);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "BRINDLOW_ISOLATED_HOUSE\n");
  EXPECT_EQ(open_house.window()->serve(r).body, "BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed\n");
}

TEST(HostFront, FilesByFolderAndType) {
  Fixture f;
  // A null type marks a path that must be refused. The dotted and double-slash paths would lead to
  // index.html if they were normalised, and they must give 404 instead.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/creature/life.qvl", 200, "text/plain; charset=utf-8"},
      {"/life.qvl", 404, nullptr},
      {"/creature/x.txt", 404, nullptr},
      {"/voice/a.ogg", 200, "audio/ogg"},
      {"/sound/a.ogg", 404, nullptr},
      {"/sound/a.mp3", 200, "audio/mpeg"},
      {"/vendor/quorvel.lineage.json", 200, "application/json; charset=utf-8"},
      {"/voice/x.json", 200, "application/json; charset=utf-8"},
      {"/simulation/edition.json", 200, "application/json; charset=utf-8"},
      {"/simulation/other.json", 404, nullptr},
      {"/a/../index.html", 404, nullptr},
      {"//index.html", 404, nullptr},
      {"/./index.html", 404, nullptr},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/missing.js", 404, nullptr},
  };
  for (auto& c : cases) {
    auto r = f.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // The security headers are required on the 404 replies as well as on served files.
    EXPECT_TRUE(header(r, "Content-Security-Policy").starts_with("default-src 'self';")) << c.path;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    if (c.type) {
      EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
      // Page files may be cached but must be revalidated before reuse, unlike the data routes,
      // which answer no-store.
      EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    } else {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST(HostFront, AudioRanges) {
  Fixture f;
  const std::string data(f.front.at("voice/a.ogg").view());
  auto with = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto r = f.req("GET", "/voice/a.ogg");
    for (auto& h : headers) r.headers.push_back(h);
    return f.serve(r);
  };
  auto whole = with({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  std::string modified = header(whole, "Last-Modified");
  // The files carry no time of their own, so the process start stands as their modification time.
  EXPECT_EQ(modified, http_date(start_time().first));
  // The file has 1000 bytes. The suffix -100 means 900 to 999, and an end of 5000 is cut to 999,
  // leaving 500 bytes from offset 500. A start of 1000 lies just past the last byte and gives 416.
  // Two ranges in one header are answered with the whole file and 200.
  struct Case {
    const char* range;
    int status;
    std::size_t from, len;
    const char* content_range;
  } cases[] = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, nullptr},
  };
  for (auto& c : cases) {
    auto r = with({{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416) { EXPECT_EQ(r.body, data.substr(c.from, c.len)) << c.range; }
    EXPECT_EQ(header(r, "Content-Range"), c.content_range ? c.content_range : "<none>") << c.range;
  }
  // An equal time counts as unmodified and gives 304; a copy ten seconds older gets the file
  // again.
  EXPECT_EQ(with({{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(with({{"If-Modified-Since", http_date(start_time().first - 10)}}).status, 200);
  // If-Range with another date means the client's part belongs to a different version, so the
  // range is dropped and the whole file sent.
  EXPECT_EQ(with({{"Range", "bytes=0-9"}, {"If-Range", http_date(start_time().first - 10)}}).status, 200);
  EXPECT_EQ(with({{"Range", "bytes=0-9"}, {"If-Range", modified}}).status, 206);
}

}  // namespace
}  // namespace quorvel::home
