#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/autostart.hpp"
#include "platform/desktop/edid.hpp"
#include "platform/desktop/instance.hpp"
#include "platform/desktop/paths.hpp"
#include "platform/desktop/process.hpp"

namespace fs = std::filesystem;
using namespace quorvel::platform;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qdesk-XXXXXX").native();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(Paths, XdgVariablesCountOnlyWhenAbsolute) {
  EnvVar home("HOME", "/home/q");
  struct Case {
    const char* xdg;
    const char* expect;
  } cases[] = {
      {"/data", "/data/com.x"},
      {"relative/data", "/home/q/.local/share/com.x"},
      {"", "/home/q/.local/share/com.x"},
      {nullptr, "/home/q/.local/share/com.x"},
  };
  for (const auto& c : cases) {
    EnvVar x("XDG_DATA_HOME", c.xdg);
    auto p = app_data_dir("com.x");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->native(), c.expect) << (c.xdg ? c.xdg : "(unset)");
  }
  EXPECT_EQ(user_identity(), std::to_string(getuid()));
}

TEST(Paths, PrivateRuntimeDirIsOursOnlyAndFallsBackToTheCache) {
  TempDir t;
  {
    EnvVar rt("XDG_RUNTIME_DIR", t.path.c_str());
    auto d = private_runtime_dir("qr");
    ASSERT_TRUE(d.ok()) << d.error().text;
    EXPECT_EQ(*d, t.path / "qr");
    EXPECT_EQ(fs::status(*d).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A runtime folder that is a file, not a folder: the cache folder serves.
  std::ofstream(t.path / "bad") << "x";
  EnvVar rt("XDG_RUNTIME_DIR", (t.path / "bad").c_str());
  EnvVar cache("XDG_CACHE_HOME", (t.path / "cache").c_str());
  auto d = private_runtime_dir("qr");
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_EQ(*d, t.path / "cache" / "qr");
  // Widened permissions on an existing folder are narrowed again.
  fs::permissions(*d, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(*d).ok());
  EXPECT_EQ(fs::status(*d).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Instance, SecondClaimHandsOverToTheFirst) {
  TempDir t;
  auto first = claim_instance(t.path);
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&*first);
  ASSERT_TRUE(guard && *guard);
  // Every descriptor of the guard is closed on exec, or a launched client
  // would keep the lock and make every later start a second instance.
  EXPECT_TRUE(fcntl((*guard)->listen_fd(), F_GETFD) & FD_CLOEXEC);

  // The second start waits for the holder's answer, which the holder gives
  // from its own loop once the request is waiting.
  std::optional<quorvel::Result<InstanceOutcome>> second;
  std::thread starter([&] { second.emplace(claim_instance(t.path)); });
  pollfd p{(*guard)->listen_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  EXPECT_TRUE((*guard)->accept_request());
  starter.join();
  ASSERT_TRUE(second->ok()) << second->error().text;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(**second));
  EXPECT_FALSE((*guard)->accept_request());  // nothing else waiting

  // After the holder goes, the next start is first again (no stale socket).
  first = quorvel::fail("X");
  auto again = claim_instance(t.path);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*again));
}

TEST(Instance, HolderThatNeverListensFailsTheHandOverInTime) {
  TempDir t;
  int fd = open((t.path / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = claim_instance(t.path, std::chrono::milliseconds(150));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "INSTANCE_HANDOVER_FAILED");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  close(fd);
}

// A holder that is ending still holds its lock, and its socket still queues a
// connection, but nobody answers it: the start waits for the lock to go and is
// first, instead of reporting a hand-over that shows nothing.
TEST(Instance, HolderEndingUnansweredLeavesTheStartFirst) {
  TempDir t;
  int lock = open((t.path / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (t.path / "instance.sock").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  std::optional<quorvel::Result<InstanceOutcome>> r;
  std::thread starter([&] { r.emplace(claim_instance(t.path, std::chrono::seconds(60))); });
  // The request is queued, never accepted; then the holder's descriptors close.
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  close(listener);
  close(lock);
  starter.join();
  ASSERT_TRUE(r->ok()) << r->error().text;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(**r));
}

TEST(Instance, AcceptIgnoresOtherRequests) {
  TempDir t;
  auto first = claim_instance(t.path);
  ASSERT_TRUE(first.ok());
  auto& g = std::get<std::unique_ptr<InstanceGuard>>(*first);
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (t.path / "instance.sock").c_str());
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(write(c, "quit\n", 5), 5);
  close(c);
  EXPECT_FALSE(g->accept_request());
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/q/quorvel-runtime", "/opt/q/quorvel-runtime"},
      {"--hidden", "--hidden"},
      {"/opt/my apps/q", "\"/opt/my apps/q\""},
      {"/opt/100%/q", "/opt/100%%/q"},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/$x", "\"/opt/\\\\$x\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    auto r = desktop_exec_argument(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  EXPECT_FALSE(desktop_exec_argument("/opt/a\nb").ok());
}

TEST(Autostart, EnableWritesHiddenLaunchAndDisableRemovesIt) {
  TempDir t;
  Autostart a(t.path / "autostart" / "com.quorvel.runtime.desktop", "/opt/Quorvel App/quorvel-runtime",
              {"--hidden"}, "Quorvel");
  ASSERT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled().value());
  std::string text = slurp(a.entry_path());
  EXPECT_NE(text.find("\nExec=\"/opt/Quorvel App/quorvel-runtime\" --hidden\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(a.entry_path().native() + ".tmp"));
#ifdef QUORVEL_DESKTOP_FILE_VALIDATE
  std::string cmd = std::string(QUORVEL_DESKTOP_FILE_VALIDATE) + " '" + a.entry_path().native() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
#endif
  // Hidden=true in the main group means the user switched it off elsewhere.
  std::ofstream(a.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(a.is_enabled().value());
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled().value());
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(fs::exists(a.entry_path()));
  EXPECT_TRUE(a.disable().ok());  // already gone is fine
}

TEST(Process, RunningTestMatchesTheExactNameOfOurProcesses) {
  TempDir t;
  struct Entry {
    const char* pid;
    const char* target;
  } entries[] = {
      {"100", "/opt/q/longer-quorvel-brindlow-client"},
      {"101", "/opt/q/quorvel-brindlow-client.old"},
      {"self", "/opt/q/quorvel-brindlow-client"},  // not a pid folder
  };
  for (const auto& e : entries) {
    fs::create_directory(t.path / e.pid);
    fs::create_symlink(e.target, t.path / e.pid / "exe");
  }
  EXPECT_FALSE(is_running_in(t.path, getuid(), "quorvel-brindlow-client"));
  fs::create_directory(t.path / "102");
  fs::create_symlink("/opt/q/quorvel-brindlow-client (deleted)", t.path / "102" / "exe");
  EXPECT_TRUE(is_running_in(t.path, getuid(), "quorvel-brindlow-client"));
  // Another user's process does not count.
  EXPECT_FALSE(is_running_in(t.path, getuid() + 1, "quorvel-brindlow-client"));
  EXPECT_FALSE(is_running_in(t.path / "missing", getuid(), "quorvel-brindlow-client"));
}

TEST(Process, RealProcessTableSeesARunningCopy) {
  TempDir t;
  fs::path exe = t.path / "quorvel-brindlow-cl-test";
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "30", nullptr);
    _exit(127);
  }
  bool seen = false;
  for (int i = 0; i < 100 && !(seen = is_running_for_user("quorvel-brindlow-cl-test")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(is_running_for_user("quorvel-brindlow-cl-test"));
}

TEST(Process, DetachedChildGetsItsOwnSessionFolderAndCleanSignals) {
  TempDir t;
  fs::path script = t.path / "client";
  fs::path out = t.path / "out";
  // The signal lines come from grep exec'd in place of the shell, so they
  // show the mask the child started with (the shell itself blocks signals
  // around each fork).
  std::ofstream(script) << "#!/bin/sh\n"
                        << "{ cut -d' ' -f6 /proc/$$/stat; pwd; echo \"$QUORVEL_PROBE\"; } > '" << out.native()
                        << "'\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status >> '" << out.native() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  EnvVar probe("QUORVEL_PROBE", "passed-on");
  // What the runtime itself runs with: SIGPIPE ignored, a signal blocked.
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto pid = spawn_detached(script, t.path);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(pid.ok()) << pid.error().text;
  int st = 0;
  ASSERT_EQ(waitpid(*pid, &st, 0), *pid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::istringstream lines(slurp(out));
  std::string sid, cwd, blk, ign, env;
  std::getline(lines, sid);
  std::getline(lines, cwd);
  std::getline(lines, env);
  std::getline(lines, blk);
  std::getline(lines, ign);
  EXPECT_EQ(sid, std::to_string(*pid));
  EXPECT_EQ(fs::path(cwd), t.path);
  EXPECT_EQ(blk, "SigBlk:\t0000000000000000");
  // Bit 13 is SIGPIPE (signal 13 → mask 0x1000).
  unsigned long long ign_mask = std::stoull(ign.substr(ign.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ign_mask & (1ull << 12), 0u) << ign;
  EXPECT_EQ(env, "passed-on");

  auto missing = spawn_detached(t.path / "nothing-here", t.path);
  EXPECT_FALSE(missing.ok());
}

TEST(Edid, DeviceIdFromTheVendorBlock) {
  // Header, "DEL" (0x10AC), product 0x4126, serial 0x0000ABCD, the rest zero.
  unsigned char e[128] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x10, 0xac, 0x26, 0x41, 0xcd, 0xab, 0x00, 0x00};
  EXPECT_EQ(edid_device_id(e, sizeof e), "DEL4126:0000ABCD");
  e[12] = 0x78;
  e[13] = 0x56;
  e[14] = 0x34;
  e[15] = 0x12;
  EXPECT_EQ(edid_device_id(e, sizeof e), "DEL4126:12345678");
  EXPECT_EQ(edid_device_id(e, 127), "") << "short block";
  unsigned char bad_header[128];
  std::memcpy(bad_header, e, sizeof e);
  bad_header[0] = 1;
  EXPECT_EQ(edid_device_id(bad_header, sizeof bad_header), "");
  unsigned char no_vendor[128];
  std::memcpy(no_vendor, e, sizeof e);
  no_vendor[8] = no_vendor[9] = 0;  // letters 0 are not A-Z
  EXPECT_EQ(edid_device_id(no_vendor, sizeof no_vendor), "");
  EXPECT_EQ(edid_device_id(nullptr, 128), "");
}

}  // namespace
