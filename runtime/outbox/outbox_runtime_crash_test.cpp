// A runtime process queues, sends and drains a few hundred "put:" commands
// against the stream double and is killed (SIGKILL) at random points, then
// started again, until it has answered every command and emptied its
// outbox. The double then must have applied every command exactly once,
// under one key, and the runtime must hold every settled value with no row
// or event left. QUORVEL_OUTBOX_CRASH_TRIALS=200 runs the stress mode.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "runtime/store/testing/store_testing.hpp"
#include "runtime/transport/testing/stream_double.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCommands = 300;

pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!out.empty()) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `wait`; the exit status, or nullopt while it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(OutboxRuntimeCrash, EveryCommandIsDeliveredAndSettledOnceAcrossKills) {
  const char* env = std::getenv("QUORVEL_OUTBOX_CRASH_TRIALS");
  const int trials = env ? std::max(1, std::atoi(env)) : 2;
  const char* other_tool = std::getenv("QUORVEL_OUTBOX_CRASH_TOOL");  // a copy, for long stress runs
  const std::string tool = other_tool ? other_tool : QUORVEL_CRASH_TOOL;
  quorvel::vospex::testing::StreamDouble service("127.0.8.20");
  std::random_device rd;
  int total_kills = 0;
  for (int trial = 0; trial < trials; ++trial) {
    // A failed trial prints its seed; QUORVEL_OUTBOX_CRASH_SEED replays its script and kill times.
    const char* fixed = std::getenv("QUORVEL_OUTBOX_CRASH_SEED");
    const unsigned seed = fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : rd();
    SCOPED_TRACE("trial " + std::to_string(trial) + " seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    service.reset();
    // Some first deliveries are cut before the service takes them, some
    // after it applied them; some answers are slow (wider kill windows).
    nlohmann::json rules = nlohmann::json::array();
    for (int i = 0; i < kCommands; ++i) {
      const std::string key = "c-" + std::to_string(i);
      const int pick = static_cast<int>(rng() % 10);
      nlohmann::json first = {{"request_id", key}, {"delivery", 1}};
      // The first accepted answer is kept and replayed for later deliveries.
      if (pick == 0) {
        rules.push_back({{"match", first}, {"outcome", "drop"}});
        rules.push_back({{"match", {{"request_id", key}}}, {"changes", "payload"}, {"times", 1}});
      } else if (pick == 1) {
        rules.push_back({{"match", first}, {"outcome", "drop_after"}, {"changes", "payload"}});
      } else if (pick == 2) {
        rules.push_back({{"match", first}, {"delay_ms", 20}, {"changes", "payload"}});
      } else {
        rules.push_back({{"match", first}, {"changes", "payload"}});
      }
    }
    service.script({{"outbox", {{"rules", rules}}}});

    quorvel::store::testing::TempDir dir;
    const fs::path data = dir.path / "com.quorvel.runtime";
    const fs::path journal = dir.path / "answered.log";
    int kills = 0;
    std::optional<int> rc;
    for (int start = 0; start < 60 && !rc; ++start) {
      pid_t pid = spawn({tool, "run", data.string(), journal.string(), std::to_string(kCommands)}, {});
      ASSERT_GT(pid, 0);
      // Up to eight kills per trial, then the run may finish.
      const auto life = std::chrono::milliseconds(kills < 8 ? 150 + rng() % 900 : 300'000);
      rc = wait_for(pid, life);
      if (!rc) {
        kill(pid, SIGKILL);
        ASSERT_EQ(wait_for(pid, 10s), 128 + SIGKILL);
        ++kills;
      }
    }
    ASSERT_EQ(rc, 0) << "the last run did not finish cleanly";
    total_kills += kills;

    const fs::path out = dir.path / "verify.txt";
    pid_t v = spawn({tool, "verify", data.string(), std::to_string(kCommands)}, out);
    ASSERT_EQ(wait_for(v, 60s), 0);
    long long pending = -1, events = -1;
    int values = -1;
    FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fscanf(f, "pending %lld events %lld values %d", &pending, &events, &values), 3);
    std::fclose(f);
    EXPECT_EQ(pending, 0) << "no row left behind";
    EXPECT_EQ(events, 0);
    EXPECT_EQ(values, kCommands) << "every settlement applied";

    // The service: every command applied once, one key per command, no
    // delivery it would refuse.
    std::map<std::string, int> applied, deliveries;
    std::vector<std::string> faults;
    for (const auto& e : service.log()) {
      if (!e.contains("outbox")) continue;
      const auto& o = e["outbox"];
      const std::string key = o["request_id"].is_string() ? o["request_id"].get<std::string>() : "(none)";
      ++deliveries[key];
      const bool accepted = o["outcome"] == "ok" || o["outcome"] == "drop_after";
      if (accepted && o["replayed"] == false) ++applied[key];
      for (const auto& x : o["faults"]) faults.push_back(key + ": " + x.get<std::string>());
    }
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(applied.size(), static_cast<std::size_t>(kCommands)) << "no other key was applied";

    // The runtime: one settlement per command, two at most for a command
    // that was issued again after a kill left it unanswered.
    std::map<std::string, int> issued;
    std::map<std::string, std::set<std::string>> settlements;
    {
      std::ifstream in(journal);
      for (std::string l; std::getline(in, l);) {
        if (l.rfind("b ", 0) == 0) ++issued["c-" + l.substr(2)];
        if (l.rfind("e ", 0) == 0) {
          const auto sp = l.find(' ', 2);
          settlements[l.substr(sp + 1)].insert(l.substr(2, sp - 2));
        }
      }
    }
    for (int i = 0; i < kCommands; ++i) {
      const std::string key = "c-" + std::to_string(i);
      EXPECT_EQ(applied[key], 1) << key << " delivered " << deliveries[key] << " times";
      const int n = static_cast<int>(settlements[key].size());
      EXPECT_GE(n, 1) << key;
      EXPECT_LE(n, issued[key]) << key << " settled " << n << " times, issued " << issued[key];
    }
    if (HasFailure()) break;
  }
  std::printf("trials %d kills %d\n", trials, total_kills);
}

}  // namespace
