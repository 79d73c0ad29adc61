#include "creature/shell/member_window.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "common/core/random.hpp"
#include "creature/nest/nest.hpp"
#include "creature/nest/page_log_testing.hpp"

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;

TEST(MemberFile, ServesTheFourFilesAndNothingElse) {
  home::FrontFiles files{{"index.html", "<!doctype html>"}, {"member.css", "body{}"},
                         {"member.mjs", "m"}, {"worker.mjs", "w"}, {"secret.txt", "no"}};
  struct Case {
    std::string path, mime;  // empty mime: 404
  } cases[] = {{"/index.html", "text/html; charset=utf-8"}, {"/", "text/html; charset=utf-8"},
               {"/member.css", "text/css; charset=utf-8"}, {"/worker.mjs", "text/javascript; charset=utf-8"},
               {"/../member.mjs", ""}, {"/member.mjs/..", ""}, {"/secret.txt", ""}, {"/index.htm", ""}};
  for (const auto& c : cases) {
    auto f = member_file(files, c.path);
    if (c.mime.empty()) {
      ASSERT_FALSE(f) << c.path;
      EXPECT_EQ(f.error().text, "404 page not found");
    } else {
      ASSERT_TRUE(f) << c.path;
      EXPECT_EQ(f->mime, c.mime);
    }
  }
  EXPECT_EQ(*member_file(files, "/member.css")->body, "body{}");
}

TEST(MemberWindowConformance, EveryAnswerCarriesTheSecurityPolicy) {
  home::FrontFiles files{{"index.html", "<!doctype html>"}, {"member.css", "body{}"},
                         {"member.mjs", "m"}, {"worker.mjs", "w"}};
  auto cfg = member_shell_config(files, "");
  for (const char* path : {"/index.html", "/member.css", "/member.mjs", "/worker.mjs"}) {
    auto f = cfg.serve(path);
    ASSERT_TRUE(f) << path;
    auto headers = platform::answer_headers(cfg, f->mime);
    auto has = [&](std::string name, std::string value) {
      return std::find(headers.begin(), headers.end(), std::pair{name, value}) != headers.end();
    };
    EXPECT_TRUE(has("Cache-Control", "no-store")) << path;
    EXPECT_TRUE(has("Content-Security-Policy", std::string(kMemberCsp))) << path;
  }
}

// What the desk hands the page, waited for by predicate.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> all;
  void add(const std::string& text) {
    std::lock_guard lock(mu);
    all.push_back(Json::parse(text));
    cv.notify_all();
  }
  Json wait(std::function<bool(const Json&)> pred) {
    std::unique_lock lock(mu);
    Json found;
    cv.wait_for(lock, 60s, [&] {
      for (auto& j : all)
        if (pred(j)) return found = j, true;
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& state) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& j : all) n += j["op"] == "state" && j["state"] == state;
    return n;
  }
};

TEST(MemberDesk, ReadyStartsOnceThenAsksForANewCore) {
  auto nest_key = random_secret(32);
  nest::MemoryFile devices{"[]"};
  nest::PageLog page;
  nest::Nest host({[&]() -> Result<SecretBytes> { return nest_key.clone(); }, devices.reader(),
                   devices.writer()},
                  [&](const Json& j) { page.add(j); }, [] {}, [] { return true; });
  host.set_quiet(true);
  host.set_listen("127.0.0.1:0");
  ASSERT_TRUE(host.start().ok());

  auto key = random_secret(32);
  nest::MemoryFile pin;
  Heard heard;
  MemberDesk desk({[&]() -> Result<SecretBytes> { return key.clone(); }, pin.reader(), pin.writer()},
                  "sala", "127.0.0.1:" + std::to_string(host.port()),
                  [&](std::string m) { heard.add(m); });
  EXPECT_EQ(desk.say("hello", "").error().text, "unknown");
  EXPECT_EQ(desk.say("part", "AAAA").error().text, "nest: not connected");
  ASSERT_TRUE(desk.say("ready", "").ok());
  auto pairing = heard.wait([](const Json& j) { return j["state"] == "pairing"; });
  ASSERT_EQ(pairing["detail"], host.pending()->code);
  host.decide(host.pending()->device_id, true, "owner");
  auto bear = page.wait("nest_bear");
  const std::string fp(128, 'a');
  host.hear(R"({"op":"nest_wu","request":")" + bear["request"].get<std::string>() +
            R"(","pair":{"fingerprint":")" + fp + R"(","units_sha512":")" + fp +
            R"(","wu":{"source":"x"},"ji":{}}})");
  auto wu = heard.wait([](const Json& j) { return j["op"] == "wu"; });
  EXPECT_EQ(wu["pair"]["fingerprint"], fp);  // an object, as the nest sent it
  EXPECT_EQ(desk.say("part", std::string(98305, 'A')).error().text, "nest: part refused");
  EXPECT_TRUE(desk.say("part", "QUJD").ok());
  EXPECT_EQ(page.wait("nest_part")["data"], "QUJD");

  // A reload says "ready" again: a new core is asked for on the same link.
  std::size_t mark = page.size();
  ASSERT_TRUE(desk.say("ready", "").ok());
  EXPECT_EQ(page.wait("nest_revoke", {}, &mark)["fingerprint"], fp);
  EXPECT_TRUE(page.wait("nest_bear", {}, &mark).is_object());
  EXPECT_EQ(heard.count("connecting"), 1u);

  desk.stop();
  EXPECT_TRUE(heard.wait([](const Json& j) { return j["op"] == "gone"; }).is_object());
  host.stop();
}

}  // namespace
}  // namespace quorvel::shell
