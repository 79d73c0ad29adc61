/*
 * Holds the socket's path rules, the listener set-up and the conversion of frames, requests and
 * answers to bytes and back. A server takes the path from pipe_endpoint, passes check_pipe_folder,
 * then binds, because bind_pipe_listener looks only at the socket name and not at who can reach
 * its folder. The device and inode recorded at bind time later decide whether the path still names
 * that socket. The request and answer writers produce JSON text without a header, which
 * encode_frame adds. No state is kept between calls, and failures come back as a Result holding
 * one of the header's code texts.
 */
#include "common/pipe/pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvel::pipe {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Expects a stat filled by lstat, so that a link fails S_ISDIR. 0700 & 077 is 0 and passes; 0755 &
// 077 is 055 and does not.
bool private_folder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

Result<sockaddr_un> socket_address(const fs::path& socket) {
  const std::string& p = socket.native();
  // A NUL inside the path would end the name early, and a relative path would depend on the
  // working folder.
  if (p.empty() || p.size() > kSunPathMax || p.find('\0') != std::string::npos || p[0] != '/')
    return fail(kPipeUnavailable, "bad socket path");
  // Zeroed first, so the copied path is followed by a NUL without writing one.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, p.data(), p.size());
  return a;
}

}  // namespace

PipeEnv PipeEnv::from_process() {
  return {env_text("XDG_RUNTIME_DIR"), env_text("HOME"), geteuid()};
}

std::string pipe_socket_name(uid_t uid) {
  return std::string(kPipeNamePrefix) + std::to_string(static_cast<unsigned long>(uid));
}

Result<PipeEndpoint> pipe_endpoint(const PipeEnv& env) {
  PipeEndpoint ep;
  bool chosen = false;
  // An XDG folder that does not qualify is no error; the choice moves on to the home folder.
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() && (*env.xdg_runtime_dir)[0] == '/') {
    struct stat st{};
    if (lstat(env.xdg_runtime_dir->c_str(), &st) == 0 && private_folder(st, env.uid)) {
      ep.folder = fs::path(*env.xdg_runtime_dir);
      chosen = true;
    }
  }
  if (!chosen) {
    if (!env.home || env.home->empty() || (*env.home)[0] != '/') return fail(kPipeAclFailed, "no home folder");
    ep.folder = fs::path(*env.home) / ".cache" / "quorvel" / "run";
    ep.fallback = true;
  }
  ep.socket = ep.folder / pipe_socket_name(env.uid);
  // Refused rather than truncated: a cut name would be another socket.
  if (ep.socket.native().size() > kSunPathMax) return fail(kPipeUnavailable, "path too long");
  return ep;
}

Result<void> check_pipe_folder(const PipeEndpoint& ep, uid_t uid, bool create) {
  // Only the fallback is ever created; a chosen XDG folder has to exist already.
  if (create && ep.fallback) {
    // Each level we make is ours alone; existing ones are left as they are.
    fs::path cur;
    // For /home/u/.cache/quorvel/run this tries /home, /home/u and so on down to run.
    for (const auto& part : ep.folder) {
      cur /= part;
      if (cur == cur.root_path()) continue;
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(kPipeAclFailed, std::string("mkdir: ") + std::strerror(errno));
    }
  }
  struct stat st{};
  // Runs after creation too, because EEXIST above says nothing about the type, owner or mode of
  // what is there.
  if (lstat(ep.folder.c_str(), &st) != 0)
    return fail(kPipeAclFailed, errno == ENOENT ? "missing" : std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(kPipeAclFailed, "not a folder");
  if (st.st_uid != uid) return fail(kPipeAclFailed, "folder owned by another user");
  if ((st.st_mode & 077) != 0) return fail(kPipeAclFailed, "folder open to others");
  return {};
}

// Binds, and on a taken name probes it, removes a dead socket file and binds once more. Each
// failure after the socket is made closes it before returning.
Result<PipeListener> bind_pipe_listener(const fs::path& socket, int backlog) {
  auto addr = socket_address(socket);
  if (!addr) return addr.error();
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  const socklen_t len = sizeof(sockaddr_un);

  auto make = []() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); };
  int fd = make();
  if (fd < 0) return fail(kPipeUnavailable, std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, sa, len) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    if (e != EADDRINUSE) {
      ::close(fd);
      return fail(kPipeUnavailable, std::string("bind: ") + std::strerror(e));
    }
    // The probe is a separate socket, so that fd stays unconnected and can be bound again.
    int probe = make();
    if (probe < 0) {
      ::close(fd);
      return fail(kPipeUnavailable, std::string("socket: ") + std::strerror(errno));
    }
    const int rc = ::connect(probe, sa, len);
    const int pe = errno;
    ::close(probe);
    // ECONNREFUSED means nobody listens, and ENOENT that the file went away since the bind.
    // Another error, such as EACCES, does not prove the owner dead, so the name is left alone.
    if (rc == 0 || (pe != ECONNREFUSED && pe != ENOENT)) {
      ::close(fd);
      return fail(kPipeUnavailable, rc == 0 ? "live owner" : std::string("probe: ") + std::strerror(pe));
    }
    // Only a socket file is removed; anything else at that name stays.
    struct stat st{};
    if (lstat(socket.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        ::close(fd);
        return fail(kPipeUnavailable, "not a socket");
      }
      ::unlink(socket.c_str());
    }
    // A second failure is final: if another process took the name meanwhile, it is not probed
    // again.
    if (::bind(fd, sa, len) != 0) {
      const int be = errno;
      ::close(fd);
      return fail(kPipeUnavailable, std::string("bind: ") + std::strerror(be));
    }
  }
  struct stat st{};
  // The inode exists only after bind, so its identity is read here. Until listen, connects are
  // refused.
  if (::chmod(socket.c_str(), 01600) != 0 || lstat(socket.c_str(), &st) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(socket.c_str());
    return fail(kPipeUnavailable, std::string("chmod: ") + std::strerror(e));
  }
  if (::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(socket.c_str());
    return fail(kPipeUnavailable, std::string("listen: ") + std::strerror(e));
  }
  // The caller owns fd and must close it; PipeListener has no destructor.
  return PipeListener{fd, st.st_dev, st.st_ino};
}

bool pipe_socket_is_ours(const fs::path& socket, const PipeListener& l) {
  struct stat st{};
  // An inode number is unique only within one device, so both are compared.
  return lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == l.dev && st.st_ino == l.inode;
}

void unlink_pipe_socket_if_ours(const fs::path& socket, const PipeListener& l) {
  if (pipe_socket_is_ours(socket, l)) ::unlink(socket.c_str());
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return fail(kPipePeerRefused, std::strerror(errno));
  return cred.uid;
}

Result<std::uint32_t> decode_frame_length(const std::array<unsigned char, 4>& h) {
  // Bytes 00 00 04 00 give 4 << 16 = 262144. The casts keep the top byte's shift unsigned.
  const std::uint32_t l = std::uint32_t(h[0]) | (std::uint32_t(h[1]) << 8) | (std::uint32_t(h[2]) << 16) |
                          (std::uint32_t(h[3]) << 24);
  if (l == 0 || l > kPipeFrameMax) return fail(kPipeLimit);
  return l;
}

std::array<unsigned char, 4> encode_frame_length(std::uint32_t l) {
  return {static_cast<unsigned char>(l), static_cast<unsigned char>(l >> 8), static_cast<unsigned char>(l >> 16),
          static_cast<unsigned char>(l >> 24)};
}

Result<std::string> encode_frame(std::string_view body) {
  // Checked before the cast below, which therefore cannot lose bits.
  if (body.empty() || body.size() > kPipeFrameMax) return fail(kPipeLimit);
  const auto h = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  std::string out;
  out.reserve(kPipeFrameHeader + body.size());
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out.append(body);
  return out;
}

// Exact, case-sensitive match; the returned view points into the constant table and stays valid.
std::optional<std::string_view> remote_command_for(std::string_view operation) {
  for (const auto& op : kPipeOperations)
    if (op.operation == operation) return op.remote_command;
  return std::nullopt;
}

Result<PipeRequest> parse_pipe_request(std::string_view text) {
  auto v = parse_json(text, {.duplicates = DuplicateMembers::refuse, .max_depth = kPipeJsonDepth});
  if (!v || !v->is_object()) return fail(kTransportInvalid);
  // Repeated members were already refused by the parser; this refuses unknown ones.
  for (const auto& [k, _] : v->items())
    if (k != "operation" && k != "command") return fail(kTransportInvalid);
  auto op = v->find("operation");
  if (op == v->end() || !op->is_string()) return fail(kTransportInvalid);
  // Refers into the parsed value; only the command member is moved out below, so the name stays
  // intact.
  const std::string& name = op->get_ref<const std::string&>();
  auto cmd = v->find("command");
  for (const auto& entry : kPipeOperations) {
    if (entry.operation != name) continue;
    PipeRequest r{name, std::nullopt};
    if (entry.takes_command) {
      if (cmd == v->end() || !cmd->is_object()) return fail(kTransportInvalid);
      r.command = std::move(*cmd);
    } else if (cmd != v->end()) {
      // Even an empty object is refused for an operation that takes no command.
      return fail(kTransportInvalid);
    }
    return r;
  }
  return fail(kTransportInvalid);
}

Result<std::string> write_pipe_request(const PipeRequest& request) {
  Json j = Json::object();
  j["operation"] = request.operation;
  if (request.command) j["command"] = *request.command;
  return write_ordered_json(j);
}

Result<std::string> write_pipe_answer(const PipeAnswer& a) {
  Json j = Json::object();
  j["ok"] = a.ok;
  if (a.ok)
    j["data"] = a.data;
  else
    j["error"] = a.error;
  auto text = write_ordered_json(j);
  if (!text) return fail(kPipeSerializeFailed, text.error().text);
  // Same bound as encode_frame, so text accepted here also fits a frame.
  if (text->empty() || text->size() > kPipeFrameMax) return fail(kPipeLimit);
  return text;
}

// Unlike the request reader, this ignores members it does not need, such as an error beside a true
// ok.
Result<PipeAnswer> parse_pipe_answer(std::string_view text) {
  auto v = parse_json(text, {.duplicates = DuplicateMembers::refuse, .max_depth = kPipeJsonDepth});
  if (!v) return fail(kRuntimeUnavailable, v.error().text);
  if (!v->is_object()) return fail(kRuntimeUnavailable, "answer is not an object");
  auto ok = v->find("ok");
  if (ok == v->end() || !ok->is_boolean()) return fail(kRuntimeUnavailable, "answer without ok");
  if (ok->get<bool>()) {
    auto d = v->find("data");
    return PipeAnswer::success(d == v->end() ? Json(nullptr) : std::move(*d));
  }
  auto e = v->find("error");
  if (e == v->end() || !e->is_string()) return fail(kRuntimeUnavailable, "refusal without error text");
  return PipeAnswer::failure(e->get<std::string>());
}

}  // namespace quorvel::pipe
