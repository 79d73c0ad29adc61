#include "platform/ocr/reader.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/ocr/wire.hpp"

extern char** environ;

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The helper's first answer comes after the engine's start (a fraction of a
// second; far more in a sanitized build on a busy machine).
constexpr auto kStartWait = std::chrono::seconds(60);

std::string tessdata_dir() {
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

bool has_data(const std::string& dir, const std::string& lang) {
  struct stat st{};
  return ::stat((dir + "/" + lang + ".traineddata").c_str(), &st) == 0;
}

bool executable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Beside the running program first, then where this build made it.
std::filesystem::path helper_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "quorvel-word-reader";
    if (executable(beside)) return beside;
  }
#ifdef QUORVEL_WORD_READER
  if (executable(QUORVEL_WORD_READER)) return QUORVEL_WORD_READER;
#endif
  return {};
}

enum class Io { done, late, broken };

Io wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Io::late;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return Io::broken;
    if (n > 0) return Io::done;  // readable, writable, closed: the next call tells
  }
}

Io send_all(int fd, const void* from, std::size_t n, Clock::time_point until) {
  const auto* p = static_cast<const std::uint8_t*>(from);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<std::size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait_for(fd, POLLOUT, until); w != Io::done) return w;
    } else {
      return Io::broken;
    }
  }
  return Io::done;
}

Io recv_all(int fd, void* to, std::size_t n, Clock::time_point until) {
  auto* p = static_cast<std::uint8_t*>(to);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<std::size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait_for(fd, POLLIN, until); w != Io::done) return w;
    } else {
      return Io::broken;  // the helper ended
    }
  }
  return Io::done;
}

// The environment with the engine's thread pool limited to one thread.
std::vector<std::string> helper_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("OMP_THREAD_LIMIT=")) env.emplace_back(*e);
  env.emplace_back("OMP_THREAD_LIMIT=1");
  return env;
}

}  // namespace

std::string ocr_languages(const std::vector<std::string>& names, const std::string& tessdata) {
  std::vector<std::string> picked;
  for (const auto& n : names) {
    std::string lang;
    if (n.starts_with("pt")) lang = "por";
    else if (n.starts_with("en") || n == "C" || n == "POSIX") lang = "eng";
    else continue;
    bool known = false;
    for (const auto& p : picked) known = known || p == lang;
    if (known || !has_data(tessdata, lang)) continue;
    picked.push_back(lang);
    if (picked.size() == 2) break;
  }
  std::string joined;
  for (const auto& p : picked) joined += (joined.empty() ? "" : "+") + p;
  return joined;
}

// One helper at a time; every one started is killed and reaped here.
struct Reader::Impl {
  std::filesystem::path path;
  std::string tessdata, languages;
  pid_t pid = -1;
  int fd = -1;
  bool ready = false;  // its engine has started

  ~Impl() { stop(); }

  bool start() {
    stop();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    int rc = posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    // Neither our blocked signals nor our ignored ones pass to it.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&at, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&at, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string exe = path.native();
    std::vector<char*> argv{exe.data(), tessdata.data(), languages.data(), nullptr};
    auto env = helper_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    if (rc == 0) rc = posix_spawn(&child, exe.c_str(), &fa, &at, argv.data(), envp.data());
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return false;
    }
    pid = child;
    fd = sv[0];
    ready = false;
    return true;
  }

  void stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    ready = false;
  }

  // A helper that ended between readings (killed from outside, out of
  // memory) is reaped and replaced before the reading.
  bool alive() {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    pid = -1;  // reaped (or not ours to reap)
    stop();
    return false;
  }

  // The helper's first answer: its engine started, or could not.
  Io await_ready(Clock::time_point until, bool& engine) {
    wire::Ready r;
    auto io = recv_all(fd, &r, sizeof r, until);
    if (io != Io::done) return io;
    if (r.magic != wire::kMagic) return Io::broken;
    engine = r.status == wire::kOk;
    ready = engine;
    return Io::done;
  }

  // One image out, one reply back, by `until`; `answered` once its header came.
  Io exchange(const std::uint8_t* grey, std::uint32_t width, std::uint32_t height, Clock::time_point until,
              wire::Reply& a, std::vector<std::uint8_t>& body, bool& answered) {
    answered = false;
    if (!ready) {
      bool engine = false;
      if (auto io = await_ready(until, engine); io != Io::done) return io;
      if (!engine) return Io::broken;
    }
    wire::Request q;
    q.width = width;
    q.height = height;
    // The helper gives up recognition a little before us, which keeps it
    // alive; its layout analysis has no deadline, and our kill bounds that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto spare = std::max(left / 20, std::chrono::milliseconds(50));
    q.budget_ms = static_cast<std::uint32_t>(std::max<long long>(1, (left - spare).count()));
    if (auto io = send_all(fd, &q, sizeof q, until); io != Io::done) return io;
    if (auto io = send_all(fd, grey, std::size_t{width} * height, until); io != Io::done) return io;
    if (auto io = recv_all(fd, &a, sizeof a, until); io != Io::done) return io;
    answered = true;
    if (a.magic != wire::kMagic || a.words > wire::kMaxWords || a.bytes > wire::kMaxReplyBytes) return Io::broken;
    body.resize(a.bytes);
    return recv_all(fd, body.data(), body.size(), until);
  }
};

Result<std::unique_ptr<Reader>> Reader::open(int limit) {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  auto langs = ocr_languages(names, tessdata_dir());
  if (langs.empty()) return fail(std::string(kNoOcrLanguages));
  return open_languages(langs, limit);
}

Result<std::unique_ptr<Reader>> Reader::open_languages(const std::string& languages, int limit) {
  std::unique_ptr<Reader> r(new Reader());
  r->impl_ = std::make_unique<Impl>();
  r->limit_ = limit;
  r->languages_ = languages;
  auto& h = *r->impl_;
  h.path = helper_path();
  h.tessdata = tessdata_dir();
  h.languages = languages;
  if (h.path.empty() || !h.start()) return fail(std::string(kNoOcrHelper));
  bool engine = false;
  if (h.await_ready(Clock::now() + kStartWait, engine) != Io::done) return fail(std::string(kNoOcrHelper));
  if (!engine) return fail(std::string(kNoOcrLanguages));
  return r;
}

Reader::~Reader() = default;

pid_t Reader::helper() const { return impl_ ? impl_->pid : -1; }

Result<std::vector<OcrWord>> Reader::recognize(const std::uint8_t* grey, int width, int height,
                                               std::chrono::milliseconds deadline) {
  std::vector<OcrWord> words;
  if (!grey || width <= 0 || height <= 0) return words;
  if (static_cast<std::uint32_t>(width) > wire::kMaxSide || static_cast<std::uint32_t>(height) > wire::kMaxSide)
    return fail(std::string(kOcrNoResult));
  auto& h = *impl_;
  const auto until = Clock::now() + deadline;
  wire::Reply a;
  std::vector<std::uint8_t> body;
  Io io = Io::broken;
  bool answered = false;
  // A helper found dead before it answered (killed from outside, out of
  // memory) is replaced once inside the same deadline.
  for (int attempt = 0; attempt < 2 && io == Io::broken && !answered; ++attempt) {
    if ((!h.alive() || attempt > 0) && !h.start()) return fail(std::string(kNoOcrHelper));
    io = h.exchange(grey, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), until, a, body,
                    answered);
  }
  if (io != Io::done) {
    // Overrun: the helper is killed and a fresh one starts its engine while
    // the eye waits for its next reading. Broken: the same, another error.
    h.start();
    return fail(std::string(io == Io::late ? kOcrUnfinished : kOcrNoResult));
  }
  if (a.status == wire::kUnfinished) return fail(std::string(kOcrUnfinished));
  if (a.status != wire::kOk) return fail(std::string(kOcrNoResult));
  std::vector<wire::WireWord> got;
  if (!wire::parse_words(body, a.words, got)) {
    h.start();
    return fail(std::string(kOcrNoResult));
  }
  words.reserve(got.size());
  for (auto& w : got) words.push_back({std::move(w.text), w.x, w.y});
  return words;
}

}  // namespace quorvel::platform
