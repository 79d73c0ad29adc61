#include "creature/shell/door.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "creature/home/fsio.hpp"
#include "creature/home/test_support.hpp"

namespace quorvel::shell {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using home::testing::TestHome;

struct Served {
  TestHome t;
  home::FrontFiles front{{"index.html", "<html>"}};
  home::Host host{*t.home, front};
  std::unique_ptr<Door> door;

  explicit Served(Door::Limits limits = {}) { door = std::move(Door::open(host, limits)).value(); }
  unsigned short port() const { return static_cast<unsigned short>(std::stoi(door->address().substr(10))); }
};

struct Client {
  asio::io_context ioc;
  tcp::socket s{ioc};
  unsigned short server_port;
  explicit Client(unsigned short port) : server_port(port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // Whether the server side of this connection has read everything sent to it: its socket's
  // receive queue in /proc/net/tcp is empty.
  bool read_by_server() {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", server_port, s.local_endpoint().port());
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
      auto at = line.find(want);
      if (at == std::string::npos) continue;
      // sl local rem st tx_queue:rx_queue ...
      std::istringstream fields(line.substr(at + std::strlen(want)));
      std::string state, queues;
      fields >> state >> queues;
      auto colon = queues.find(':');
      return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
    return false;
  }
  void send(const std::string& text) { asio::write(s, asio::buffer(text)); }
  // Everything until the server closes the connection.
  std::string until_close() {
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  // One response head plus as many body bytes as arrive in `wait`.
  std::string some(std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
    s.non_blocking(true);
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) {
        ended = true;
        break;
      }
      out.append(buf, n);
    }
    s.non_blocking(false);
    return out;
  }
  bool ended = false;
  // Reads until `needle` has come `times` times: a busy machine answers late, not never.
  std::string until_has(std::string_view needle, int times = 1) {
    std::string out;
    auto count = [&] {
      int n = 0;
      for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size())) ++n;
      return n;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count() < times && !ended && std::chrono::steady_clock::now() < end) {
      out += some(std::chrono::milliseconds(50));
    }
    return out;
  }
};

std::string request(const Served& sv, const std::string& method, const std::string& path, const std::string& extra,
                    bool keyed = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + sv.door->address() + "\r\n";
  if (keyed) r += "X-Brindlow-Key: " + sv.door->key() + "\r\n";
  return r + extra;
}

TEST(Door, AddressPageAndKeepAlive) {
  Served sv;
  EXPECT_TRUE(sv.door->address().starts_with("127.0.0.1:"));
  EXPECT_EQ(sv.door->page(""), "http://" + sv.door->address() + "/#k=" + sv.door->key());
  Client c(sv.port());
  c.send(request(sv, "GET", "/health", "\r\n") + request(sv, "HEAD", "/", "\r\n"));
  std::string got = c.until_has("\r\n\r\n", 2);
  got += c.some(std::chrono::milliseconds(100));  // a body after the HEAD answer would show here
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
  auto second = got.find("HTTP/1.1 200 OK", 10);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 6", second), std::string::npos);  // HEAD: length of "<html>" + nothing sent
  EXPECT_EQ(got.find("<html>"), std::string::npos);
}

TEST(Door, DeclaredBodyOverTheLimitIsRefusedBeforeReading) {
  Served sv;
  struct Case {
    std::string method, path;
    std::size_t length;
    std::string status, text;
  } cases[] = {
      {"PUT", "/memory", 16777217, "413", "request body too large"},
      {"PUT", "/database/x", 201326593, "413", "database body too large"},
      {"POST", "/residence", 262145, "413", "BRINDLOW_TRANSPORT_LIMIT"},
  };
  for (auto& c : cases) {
    Client cl(sv.port());
    cl.send(request(sv, c.method, c.path, "Content-Length: " + std::to_string(c.length) + "\r\n\r\n"));
    std::string got = cl.until_close();  // the server closes without waiting for the body
    EXPECT_EQ(got.substr(9, 3), c.status) << got;
    EXPECT_TRUE(got.ends_with(c.text + "\n")) << got;
  }
  // Without the key the body is never read either.
  Client cl(sv.port());
  cl.send(request(sv, "PUT", "/memory", "Content-Length: 1000\r\n\r\n", false));
  std::string got = cl.until_close();
  EXPECT_EQ(got.substr(9, 3), "403");
}

TEST(Door, TruncatedBodyAndIdleHeader) {
  Served sv(Door::Limits{64, 1, 1});
  Client cl(sv.port());
  cl.send(request(sv, "PUT", "/memory", "Content-Length: 100\r\n\r\n{\"schema\""));
  std::string got = cl.until_close();
  EXPECT_TRUE(got.empty() || got.substr(9, 3) == "400") << got;
  EXPECT_FALSE(home::testing::exists(sv.t.being("memory.json")));
  auto t0 = std::chrono::steady_clock::now();
  Client idle(sv.port());
  EXPECT_EQ(idle.until_close(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A database body large enough to be hashed as it comes: whole, it is kept
// and read back as sent; cut halfway, it leaves the former state and no
// temporary file.
TEST(Door, LargeDatabasePutIsKeptWholeOrNotAtAll) {
  Served sv;
  auto value = [](char fill) {
    std::string v(3 << 20, fill);
    for (std::size_t at = 0; at + 12 <= v.size(); at += 4096) v.replace(at, 12, std::to_string(100000000000 + at));
    return v;
  };
  std::string records;
  for (char fill : {'a', 'b', 'c'}) {
    if (!records.empty()) records += ",";
    records += "[\"quorvel.storage.v2:" + std::string(1, fill) + "\",\"" + value(fill) + "\"]";
  }
  const std::string body = "{\"revision\":\"\",\"records\":[" + records + "]}";
  // A cut body waits for the door's "100 Continue": the door holds the
  // database's turn by then, so the read after it comes after the cut.
  auto put = [&](const std::string& b, std::size_t sent) {
    Client c(sv.port());
    const bool cut = sent < b.size();
    c.send(request(sv, "PUT", "/database/big",
                   std::string(cut ? "Expect: 100-continue\r\n" : "") + "Connection: close\r\nContent-Length: " +
                       std::to_string(b.size()) + "\r\n\r\n"));
    if (cut) {
      EXPECT_NE(c.until_has("100 Continue").find("100 Continue"), std::string::npos);
    }
    c.send(b.substr(0, sent));
    if (cut) {
      c.s.close();
      return std::string();
    }
    return c.until_close();
  };
  std::string got = put(body, body.size());
  ASSERT_EQ(got.substr(9, 3), "200") << got.substr(0, 200);
  auto at = got.find("{\"revision\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string revision = got.substr(at + 13, 64);

  const std::string next = "{\"revision\":\"" + revision + "\",\"records\":[" + records + ",[\"quorvel.storage.v2:d\",\"" +
                           value('d') + "\"]]}";
  put(next, next.size() / 2);
  Client reader(sv.port());
  reader.send(request(sv, "GET", "/database/big", "Connection: close\r\n\r\n"));
  got = reader.until_close();
  ASSERT_EQ(got.substr(9, 3), "200") << got.substr(0, 200);
  EXPECT_NE(got.find("{\"revision\":\"" + revision + "\",\"records\":[" + records + "],\"write_mode\":\"changes\"}"),
            std::string::npos);
  auto names = home::list_folder(sv.t.home->database_folder("big"));
  ASSERT_TRUE(names.ok());
  for (auto& n : *names) EXPECT_FALSE(home::is_writing_name(n)) << n;
}

TEST(Door, ConnectionCapAndCloseWhileServing) {
  Served sv(Door::Limits{2, 5, 5});
  Client a(sv.port()), b(sv.port());
  a.send(request(sv, "GET", "/health", "\r\n"));
  b.send(request(sv, "GET", "/health", "\r\n"));
  EXPECT_NE(a.until_has("200 OK").find("200 OK"), std::string::npos);
  EXPECT_NE(b.until_has("200 OK").find("200 OK"), std::string::npos);
  // Two keep-alive connections fill the door: a third waits for a free place.
  Client c(sv.port());
  c.send(request(sv, "GET", "/health", "Connection: close\r\n\r\n"));
  EXPECT_EQ(c.some(std::chrono::milliseconds(300)), "");
  a.s.close();
  EXPECT_NE(c.until_close().find("200 OK"), std::string::npos);

  // A request in flight when the door closes still gets its answer.
  std::lock_guard<std::timed_mutex> hold(sv.t.home->mutex());
  Client d(sv.port());
  d.send(request(sv, "GET", "/ground", "\r\n"));
  // In flight once the door has read it (its handler then waits for the home's lock).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!d.read_by_server() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(d.read_by_server()) << "the door never read the request";
  auto closing = std::async(std::launch::async, [&] { return sv.door->close(std::chrono::seconds(3)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sv.t.home->mutex().unlock();
  EXPECT_TRUE(closing.get());
  std::string answer = d.until_close();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  sv.t.home->mutex().lock();  // for the guard
}

}  // namespace
}  // namespace quorvel::shell
