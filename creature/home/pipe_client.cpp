#include "creature/home/pipe_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/core/json.hpp"

namespace quorvel::home {
namespace {
using Clock = std::chrono::steady_clock;

std::string errno_name(int e) {
  const char* n = strerrorname_np(e);
  return n ? n : "E" + std::to_string(e);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool set_failure(ResidenceFailure& f, std::string_view code, std::string cause) {
  f.code = std::string(code);
  f.cause = std::move(cause);
  return false;
}

// Whole milliseconds left; 0 when none.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Reads or writes all of `n` bytes before the deadline.
bool pipe_io(int fd, char* buf, std::size_t n, bool write, Clock::time_point deadline, ResidenceFailure& f) {
  std::size_t done = 0;
  while (done < n) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return set_failure(f, pipe::kTransportTimeout, write ? "write timed out" : "read timed out");
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return set_failure(f, pipe::kPipeBroken, "poll " + errno_name(errno));
    }
    if (rc == 0) return set_failure(f, pipe::kTransportTimeout, write ? "write timed out" : "read timed out");
    const ssize_t got = write ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : ::recv(fd, buf + done, n - done, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return set_failure(f, pipe::kPipeBroken, (write ? "send " : "recv ") + errno_name(errno));
    }
    if (got == 0) return set_failure(f, pipe::kPipeBroken, "end of stream");
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool open_residence(const pipe::PipeEndpoint& ep, Clock::time_point deadline, Clock::duration busy_retry, Fd& out,
                    ResidenceFailure& f) {
  const uid_t me = geteuid();
  if (auto r = pipe::check_pipe_folder(ep, me, false); !r)
    return set_failure(f, r.error().detail() == "missing" ? pipe::kRuntimeClosed : pipe::kRuntimeUnavailable,
                       r.error().text);
  struct stat st{};
  if (::lstat(ep.socket.c_str(), &st) != 0) {
    const int e = errno;
    return set_failure(f, e == ENOENT ? pipe::kRuntimeClosed : pipe::kRuntimeUnavailable, "lstat " + errno_name(e));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != me)
    return set_failure(f, pipe::kRuntimeUnavailable, "socket file not ours");
  const std::string& path = ep.socket.native();
  if (path.size() > pipe::kSunPathMax) return set_failure(f, pipe::kRuntimeUnavailable, "path too long");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());

  for (;;) {
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return set_failure(f, pipe::kRuntimeUnavailable, "socket " + errno_name(errno));
    int rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    int e = rc == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      pollfd p{s.fd, POLLOUT, 0};
      const int ms = remaining_ms(deadline);
      if (ms == 0 || ::poll(&p, 1, ms) <= 0) return set_failure(f, pipe::kTransportTimeout, "connect timed out");
      socklen_t len = sizeof e;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e == EAGAIN) {
      // A full queue: the runtime is serving others.
      if (deadline - Clock::now() < busy_retry) return set_failure(f, pipe::kPipeBusy, "connect EAGAIN");
      std::this_thread::sleep_for(busy_retry);
      continue;
    }
    if (e == ENOENT || e == ECONNREFUSED) return set_failure(f, pipe::kRuntimeClosed, "connect " + errno_name(e));
    if (e != 0) return set_failure(f, pipe::kRuntimeUnavailable, "connect " + errno_name(e));
    // Nothing is written to a listener that is not this same user.
    auto peer = pipe::peer_uid(s.fd);
    if (!peer || *peer != me)
      return set_failure(f, pipe::kRuntimeUnavailable,
                         "peer refused: uid " + (peer ? std::to_string(*peer) : std::string("unknown")));
    out.fd = s.fd;
    s.fd = -1;
    return true;
  }
}

bool upper_code(std::string_view c) {
  if (c.size() < 2 || c.size() > 32 || c[0] < 'A' || c[0] > 'Z') return false;
  for (char ch : c)
    if (!((ch >= 'A' && ch <= 'Z') || ch == '_')) return false;
  return true;
}

}  // namespace

bool is_public_code(std::string_view t) {
  constexpr std::string_view prefix = "BRINDLOW_";
  if (!t.starts_with(prefix)) return false;
  auto colon = t.find(':');
  std::string_view head = t.substr(prefix.size(), colon == std::string_view::npos ? std::string_view::npos
                                                                                   : colon - prefix.size());
  if (head.empty()) return false;
  for (char ch : head)
    if (!((ch >= 'A' && ch <= 'Z') || ch == '_')) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view detail = t.substr(colon + 1);
  if (detail.empty() || detail.size() > 32) return false;
  for (char ch : detail)
    if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
  return true;
}

std::string runtime_refusal(std::string_view text) {
  auto p = text.find(": ");
  std::string_view code = p == std::string_view::npos ? text : text.substr(0, p);
  if (!upper_code(code)) return std::string(pipe::kRuntimeUnavailable);
  std::string out = std::string(pipe::kRuntimeUnavailable) + ":";
  for (char ch : code) out.push_back(ch == '_' ? '_' : static_cast<char>(ch - 'A' + 'a'));
  return out;
}

std::string public_failure(std::string_view text) {
  return is_public_code(text) ? std::string(text) : std::string(pipe::kRuntimeUnavailable);
}

std::optional<std::string> residence_exchange(const pipe::PipeEndpoint& ep, std::string_view body,
                                              Clock::time_point deadline, Clock::duration busy_retry,
                                              ResidenceFailure& f) {
  auto frame = pipe::encode_frame(body);
  if (!frame) {
    set_failure(f, pipe::kTransportLimit, "request length " + std::to_string(body.size()));
    return std::nullopt;
  }
  Fd s;
  if (!open_residence(ep, deadline, busy_retry, s, f)) return std::nullopt;
  if (!pipe_io(s.fd, frame->data(), frame->size(), true, deadline, f)) return std::nullopt;
  std::array<unsigned char, 4> header{};
  if (!pipe_io(s.fd, reinterpret_cast<char*>(header.data()), header.size(), false, deadline, f)) return std::nullopt;
  auto length = pipe::decode_frame_length(header);
  if (!length) {
    set_failure(f, pipe::kTransportLimit, "answer length out of bounds");
    return std::nullopt;
  }
  std::string answer(*length, '\0');
  if (!pipe_io(s.fd, answer.data(), answer.size(), false, deadline, f)) return std::nullopt;
  char ack = static_cast<char>(pipe::kPipeAck);
  if (!pipe_io(s.fd, &ack, 1, true, deadline, f)) return std::nullopt;

  auto parsed = pipe::parse_pipe_answer(answer);
  if (!parsed) {
    set_failure(f, pipe::kRuntimeUnavailable, parsed.error().text);
    return std::nullopt;
  }
  if (!parsed->ok) {
    set_failure(f, runtime_refusal(parsed->error), "runtime: " + parsed->error);
    return std::nullopt;
  }
  auto data = write_ordered_json(parsed->data);
  if (!data) {
    set_failure(f, pipe::kRuntimeUnavailable, data.error().text);
    return std::nullopt;
  }
  return std::move(data).value();
}

Result<std::string> residence_transport(std::string_view body, const PipeClientOptions& opt) {
  const auto deadline = Clock::now() + opt.deadline;
  ResidenceFailure f;
  std::optional<std::string> data;
  if (body.empty() || body.size() > pipe::kPipeFrameMax) {
    set_failure(f, pipe::kTransportLimit, "request length " + std::to_string(body.size()));
  } else {
    auto ep = opt.endpoint ? opt.endpoint() : pipe::pipe_endpoint(pipe::PipeEnv::from_process());
    if (!ep)
      set_failure(f, pipe::kRuntimeUnavailable, ep.error().text);
    else
      data = residence_exchange(*ep, body, deadline, opt.busy_retry, f);
  }
  if (data) return std::move(*data);
  f.code = public_failure(f.code);
  const std::string line = "residence: " + f.code + " (" + f.cause + ")";
  // The process log hears nothing of these: the page retries every few seconds.
  if (opt.log) opt.log(line);
  return fail(f.code);
}

Host::ResidenceTransport make_residence_transport(PipeClientOptions options) {
  return [opt = std::move(options)](std::string_view body) { return residence_transport(body, opt); };
}

std::optional<bool> residence_active_after(std::string_view answer_data, std::string_view device_public) {
  auto v = parse_json(answer_data);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = v->find("residence");
  if (r == v->end() || !r->is_object()) return std::nullopt;
  auto st = r->find("status");
  auto dev = r->find("device_public");
  const bool active = st != r->end() && st->is_string() && st->get_ref<const std::string&>() == "active";
  const bool here = !device_public.empty() && dev != r->end() && dev->is_string() &&
                    dev->get_ref<const std::string&>() == device_public;
  return active && here;
}

}  // namespace quorvel::home
