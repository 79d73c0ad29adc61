#pragma once
// The per-user socket between the runtime and the creature client: where it
// lives, its frame, its acknowledgement, its request and its answer. Both
// programs link this one definition so that they agree byte for byte.
//
// Endpoint: a Unix-domain stream socket named "quorvel-runtime.brindlow.<uid>"
// (decimal effective uid) inside a folder only this user can reach:
// $XDG_RUNTIME_DIR when it is absolute, a real folder (not a link), ours and
// without group or other bits; otherwise $HOME/.cache/quorvel/run, which the
// server creates 0700. Never the abstract namespace.
//
// Frame (both directions): u32 little-endian length L in 1..262,144, then L
// bytes of UTF-8 JSON. Acknowledgement: the client's single byte 0x01 after it
// has read the whole answer.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::pipe {

inline constexpr std::string_view kPipeNamePrefix = "quorvel-runtime.brindlow.";
inline constexpr std::uint32_t kPipeFrameMax = 262144;
inline constexpr std::size_t kPipeFrameHeader = 4;
inline constexpr unsigned char kPipeAck = 0x01;
inline constexpr int kPipeListenBacklog = 16;
inline constexpr std::size_t kSunPathMax = 107;  // sun_path less its NUL
// The request reader allows one level more than the foundation's default.
inline constexpr std::size_t kPipeJsonDepth = 128;

// Per-connection deadlines: the server's from accept, the client's from before
// connect. Test builds shorten both, the server's staying below the client's.
#ifdef QUORVEL_TEST_BUILD
inline constexpr std::chrono::seconds kPipeServerDeadline{9};
inline constexpr std::chrono::seconds kPipeClientDeadline{10};
#else
inline constexpr std::chrono::seconds kPipeServerDeadline{45};
inline constexpr std::chrono::seconds kPipeClientDeadline{50};
#endif
inline constexpr std::chrono::milliseconds kPipeBusyRetry{50};

// Server-side texts (never sent to the client).
inline constexpr std::string_view kPipeAclFailed = "BRINDLOW_PIPE_ACL_FAILED";
inline constexpr std::string_view kPipeUnavailable = "BRINDLOW_PIPE_UNAVAILABLE";
inline constexpr std::string_view kPipeLimit = "BRINDLOW_PIPE_LIMIT";
inline constexpr std::string_view kPipeReadFailed = "BRINDLOW_PIPE_READ_FAILED";
inline constexpr std::string_view kPipeWriteFailed = "BRINDLOW_PIPE_WRITE_FAILED";
inline constexpr std::string_view kPipeSerializeFailed = "BRINDLOW_PIPE_SERIALIZE_FAILED";
inline constexpr std::string_view kPipeAckInvalid = "BRINDLOW_PIPE_ACK_INVALID";
inline constexpr std::string_view kPipePeerRefused = "BRINDLOW_PIPE_PEER_REFUSED";
// Answered texts.
inline constexpr std::string_view kTransportInvalid = "BRINDLOW_TRANSPORT_INVALID";
inline constexpr std::string_view kIdentityRequired = "BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED";
inline constexpr std::string_view kSessionInvalidated = "STREAM_SESSION_INVALIDATED";
inline constexpr std::string_view kDeliveryDeferred = "BRINDLOW_NATIVE_DELIVERY_DEFERRED";
// Client-side public codes.
inline constexpr std::string_view kTransportLimit = "BRINDLOW_TRANSPORT_LIMIT";
inline constexpr std::string_view kTransportTimeout = "BRINDLOW_TRANSPORT_TIMEOUT";
inline constexpr std::string_view kRuntimeUnavailable = "BRINDLOW_RUNTIME_UNAVAILABLE";
inline constexpr std::string_view kRuntimeClosed = "BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed";
inline constexpr std::string_view kPipeBusy = "BRINDLOW_RUNTIME_UNAVAILABLE:pipe_busy";
inline constexpr std::string_view kPipeBroken = "BRINDLOW_RUNTIME_UNAVAILABLE:pipe_broken";

// ---- endpoint ----

// What the endpoint is computed from; `from_process` reads the environment
// and geteuid().
struct PipeEnv {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> home;
  uid_t uid = 0;
  static PipeEnv from_process();
};

struct PipeEndpoint {
  std::filesystem::path folder;
  std::filesystem::path socket;
  bool fallback = false;  // the $HOME/.cache/quorvel/run folder, which the server may create
};

// "quorvel-runtime.brindlow.<uid>".
std::string pipe_socket_name(uid_t uid);

// Chooses the folder and the socket path. Only computes (plus an lstat of
// $XDG_RUNTIME_DIR); "BRINDLOW_PIPE_ACL_FAILED" when no folder qualifies,
// "BRINDLOW_PIPE_UNAVAILABLE: path too long" past the sun_path limit.
Result<PipeEndpoint> pipe_endpoint(const PipeEnv& env);

// The folder is a real folder owned by `uid` with no group or other bits.
// ENOENT gives "BRINDLOW_PIPE_ACL_FAILED: missing"; `create` makes the
// fallback folder (0700, parents 0700) first.
Result<void> check_pipe_folder(const PipeEndpoint& ep, uid_t uid, bool create);

// A bound, listening socket at the endpoint. Mode 01600, set with chmod
// before listen (umask is process-wide; the sticky bit keeps XDG clean-up
// away). A file already there is probed with connect: refused or gone means a
// crashed runtime's leftover, which is replaced; a live owner is never stolen
// ("BRINDLOW_PIPE_UNAVAILABLE: live owner").
struct PipeListener {
  int fd = -1;
  dev_t dev = 0;
  ino_t inode = 0;
};
Result<PipeListener> bind_pipe_listener(const std::filesystem::path& socket, int backlog = kPipeListenBacklog);
// The path still names the socket file we bound.
bool pipe_socket_is_ours(const std::filesystem::path& socket, const PipeListener& l);
// Unlinks the path only when it is still our socket file.
void unlink_pipe_socket_if_ours(const std::filesystem::path& socket, const PipeListener& l);

// ---- peer ----

// The uid the kernel recorded for the other end (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);

// ---- frame ----

// "BRINDLOW_PIPE_LIMIT" outside 1..262,144.
Result<std::uint32_t> decode_frame_length(const std::array<unsigned char, 4>& header);
std::array<unsigned char, 4> encode_frame_length(std::uint32_t length);
// Length and body as one buffer; "BRINDLOW_PIPE_LIMIT" for a body outside the bounds.
Result<std::string> encode_frame(std::string_view body);

// ---- request ----

struct PipeRequest {
  std::string operation;
  std::optional<Json> command;  // an object, for the two operations that carry one
};

// The remote command for each operation, tested in this order.
struct PipeOperation {
  std::string_view operation;
  std::string_view remote_command;
  bool takes_command;
};
inline constexpr std::array<PipeOperation, 5> kPipeOperations{{
    {"context", "auth.me", false},
    {"list", "get:brindlow/moradas", false},
    {"coordinate", "post:brindlow/moradas", true},
    {"simulation", "get:brindlow/simulation", false},
    {"simulation-command", "post:brindlow/simulation", true},
}};

// Strict: valid UTF-8, no repeated member, depth 128, only `operation` and
// `command`. Any breach is "BRINDLOW_TRANSPORT_INVALID".
Result<PipeRequest> parse_pipe_request(std::string_view text);
std::optional<std::string_view> remote_command_for(std::string_view operation);
// The request text a client sends (members in the order operation, command).
Result<std::string> write_pipe_request(const PipeRequest& request);

// ---- answer ----

struct PipeAnswer {
  bool ok = false;
  Json data;          // ok: the value (null when absent)
  std::string error;  // not ok: the code text
  static PipeAnswer success(Json d) { return {true, std::move(d), {}}; }
  static PipeAnswer failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// Compact, `ok` first. JSON writer failures are "BRINDLOW_PIPE_SERIALIZE_FAILED",
// an answer over the frame bound "BRINDLOW_PIPE_LIMIT".
Result<std::string> write_pipe_answer(const PipeAnswer& answer);
// Strict reader of an answer; anything malformed is "BRINDLOW_RUNTIME_UNAVAILABLE: <why>".
Result<PipeAnswer> parse_pipe_answer(std::string_view text);

}  // namespace quorvel::pipe
