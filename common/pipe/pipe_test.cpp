/*
 * Tests the pipe code with tables of frame headers, requests and answers, and with real folders
 * and sockets in a temporary folder. Table rows carry both the input and the expected outcome, and
 * the loops print the input when a row fails. The expected owner comes from geteuid, so no fixed
 * user is needed, and uid + 1 stands in for another user. The main listener test is one sequence
 * in which each step depends on the socket file left by the step before it.
 */
#include "common/pipe/pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quorvel::pipe {
namespace {
namespace fs = std::filesystem;

// A private folder for one test, removed with its contents when the test ends, also after a failed
// ASSERT.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qpipeXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Built from a range, so that zero bytes stay in the string instead of ending it.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(PipeFrame, LengthBoundsAndByteOrder) {
  // Refused rows leave length at 0, which is then only a label. Header 04 03 02 00 reads as 4 + 3
  // * 256 + 2 * 65536 = 131844, so a swapped byte order would show.
  struct Case {
    std::array<unsigned char, 4> header;
    bool ok;
    std::uint32_t length;
  } cases[] = {
      {{0, 0, 0, 0}, false, 0},
      {{1, 0, 0, 0}, true, 1},
      {{0x00, 0x00, 0x04, 0x00}, true, 262144},
      {{0x01, 0x00, 0x04, 0x00}, false, 0},
      {{0xff, 0xff, 0xff, 0xff}, false, 0},
      {{0x04, 0x03, 0x02, 0x00}, true, 0x020304},
      {{0x00, 0x00, 0x00, 0x01}, false, 0},  // a big-endian 1 is far too long
  };
  for (const auto& c : cases) {
    auto r = decode_frame_length(c.header);
    ASSERT_EQ(r.ok(), c.ok) << c.length;
    // Accepted lengths are also encoded again and must give the same four bytes.
    if (c.ok) {
      EXPECT_EQ(*r, c.length);
      EXPECT_EQ(encode_frame_length(c.length), c.header);
    } else {
      EXPECT_EQ(r.error().text, kPipeLimit);
    }
  }
}

TEST(PipeFrame, EncodesOneBufferWithinBounds) {
  // The two-byte body gives the header 02 00 00 00; the length does not count the header itself.
  EXPECT_EQ(*encode_frame("{}"), bytes({2, 0, 0, 0}) + "{}");
  EXPECT_EQ(encode_frame("").error().text, kPipeLimit);
  auto max = encode_frame(std::string(kPipeFrameMax, ' '));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->size(), kPipeFrameMax + 4);
  // 262144 is 0x40000, so only the third byte is set.
  EXPECT_EQ(max->substr(0, 4), bytes({0, 0, 4, 0}));
  EXPECT_EQ(encode_frame(std::string(kPipeFrameMax + 1, ' ')).error().text, kPipeLimit);
}

// Covers both member orders, a missing, unwanted or wrongly typed command, unknown names, repeated
// members, bad UTF-8 and text after the object.
TEST(PipeRequest, ShapeTable) {
  struct Case {
    const char* text;
    const char* operation;  // nullptr: refused
    const char* command;    // expected command text, nullptr: none
  } cases[] = {
      {R"({"operation":"context"})", "context", nullptr},
      {R"({"operation":"list"})", "list", nullptr},
      {R"({"operation":"simulation"})", "simulation", nullptr},
      {R"({"operation":"coordinate","command":{}})", "coordinate", "{}"},
      {R"({"command":{"a":1},"operation":"simulation-command"})", "simulation-command", R"({"a":1})"},
      {R"({"operation":"context","command":{}})", nullptr, nullptr},
      {R"({"operation":"coordinate"})", nullptr, nullptr},
      {R"({"operation":"coordinate","command":[1]})", nullptr, nullptr},
      {R"({"operation":"coordinate","command":null})", nullptr, nullptr},
      {R"({"operation":"list","extra":1})", nullptr, nullptr},
      {R"({"operation":"List"})", nullptr, nullptr},
      {R"({"operation":1})", nullptr, nullptr},
      {R"({})", nullptr, nullptr},
      {R"(["list"])", nullptr, nullptr},
      {R"("list")", nullptr, nullptr},
      {"not json", nullptr, nullptr},
      {R"({"operation":"list","operation":"list"})", nullptr, nullptr},
      {"{\"operation\":\"list\xff\"}", nullptr, nullptr},
      {R"({"operation":"list"} {})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_pipe_request(c.text);
    if (!c.operation) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().text, kTransportInvalid);
      // A refused result has no request to look at.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->operation, c.operation);
    // An ASSERT, because the comparison below dereferences the command.
    ASSERT_EQ(r->command.has_value(), c.command != nullptr) << c.text;
    if (c.command) {
      // Comparing written text checks the command's content and member order together.
      EXPECT_EQ(*write_ordered_json(*r->command), c.command);
    }
  }
}

TEST(PipeRequest, OperationsMapToRemoteCommands) {
  EXPECT_EQ(remote_command_for("context"), "auth.me");
  EXPECT_EQ(remote_command_for("list"), "get:brindlow/moradas");
  EXPECT_EQ(remote_command_for("coordinate"), "post:brindlow/moradas");
  EXPECT_EQ(remote_command_for("simulation"), "get:brindlow/simulation");
  EXPECT_EQ(remote_command_for("simulation-command"), "post:brindlow/simulation");
  // The lookup goes one way: a remote command's name is not itself an operation.
  EXPECT_FALSE(remote_command_for("auth.me").has_value());
}

TEST(PipeRequest, CommandKeepsNumbersExactAndDepthIs128) {
  auto r = parse_pipe_request(
      R"({"operation":"coordinate","command":{"i":1,"f":1.0,"e":1e3,"n":-0.0,"big":18446744073709551615,"s":"\u00e9"}})");
  ASSERT_TRUE(r.ok());
  // 1.0 and 1e3 must stay floating point, -0.0 must keep its sign, and the largest 64-bit unsigned
  // value must not be rounded. The escaped letter comes back as its two UTF-8 bytes.
  EXPECT_EQ(*write_ordered_json(*r->command), "{\"i\":1,\"f\":1.0,\"e\":1000.0,\"n\":-0.0,\"big\":18446744073709551615,\"s\":\"\xc3\xa9\"}");

  // top object (1) + command object (2) + n arrays: the deepest is 2 + n.
  auto nested = [](int n) {
    return R"({"operation":"coordinate","command":{"a":)" + std::string(n, '[') + std::string(n, ']') + "}}";
  };
  // 126 arrays inside two objects reach depth 128, the last one allowed; 127 reach 129.
  EXPECT_TRUE(parse_pipe_request(nested(126)).ok());
  EXPECT_EQ(parse_pipe_request(nested(127)).error().text, kTransportInvalid);
}

TEST(PipeAnswer, WrittenCompactOkFirst) {
  // The member b stays before a, so the writer keeps the given order and does not sort.
  EXPECT_EQ(*write_pipe_answer(PipeAnswer::success(*parse_json(R"({"b":1,"a":[true]})"))),
            R"({"ok":true,"data":{"b":1,"a":[true]}})");
  EXPECT_EQ(*write_pipe_answer(PipeAnswer::success(nullptr)), R"({"ok":true,"data":null})");
  EXPECT_EQ(*write_pipe_answer(PipeAnswer::failure("STREAM_SESSION_INVALIDATED")),
            R"({"ok":false,"error":"STREAM_SESSION_INVALIDATED"})");
  // 262,144 bytes exactly is sent; one more is not.
  const std::size_t overhead = std::string(R"({"ok":true,"data":""})").size();
  // The wrapper takes 21 bytes, which leaves 262123 for the string; x needs no escaping, so each
  // one adds a single byte.
  EXPECT_TRUE(write_pipe_answer(PipeAnswer::success(std::string(kPipeFrameMax - overhead, 'x'))).ok());
  EXPECT_EQ(write_pipe_answer(PipeAnswer::success(std::string(kPipeFrameMax - overhead + 1, 'x'))).error().text,
            kPipeLimit);
  // A lone 0xff is not valid UTF-8, so the writer fails. Only the code is compared, as the text
  // also carries the writer's own detail.
  EXPECT_EQ(write_pipe_answer(PipeAnswer::success(std::string("\xff"))).error().code(), kPipeSerializeFailed);
}

TEST(PipeAnswer, ReaderTable) {
  // For kind 1 the value is the data written as JSON; for kind 2 it is the plain error text.
  struct Case {
    const char* text;
    int kind;  // 0 refused, 1 ok, 2 error
    const char* value;
  } cases[] = {
      {R"({"ok":true,"data":[1,2.5]})", 1, "[1,2.5]"},
      {R"({"data":{"x":1},"ok":true})", 1, R"({"x":1})"},
      {R"({"ok":true})", 1, "null"},
      {R"({"ok":false,"error":"X_Y"})", 2, "X_Y"},
      {R"({"ok":false})", 0, nullptr},
      {R"({"ok":false,"error":7})", 0, nullptr},
      {R"({"ok":"true","data":1})", 0, nullptr},
      {R"({"ok":true,"ok":true})", 0, nullptr},
      {R"([true])", 0, nullptr},
      {"{\"ok\":tru", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_pipe_answer(c.text);
    if (c.kind == 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      // The detail after the code differs from row to row, so only the code is checked.
      EXPECT_EQ(r.error().code(), kRuntimeUnavailable);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->ok, c.kind == 1);
    if (c.kind == 1) {
      EXPECT_EQ(*write_ordered_json(r->data), c.value);
    } else {
      EXPECT_EQ(r->error, c.value);
    }
  }
}

// The home folder is never created here, which shows that the fallback path is computed without
// touching the disk.
TEST(PipeEndpoint, FolderChoice) {
  TempDir t;
  const uid_t me = geteuid();
  const fs::path good = t.path / "xdg";
  const fs::path open = t.path / "open";
  const fs::path link = t.path / "link";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask; chmod sets exactly 0755.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  // The link's target qualifies, so this row falls back only because the link itself is examined.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string home = (t.path / "home").string();
  const fs::path fallback = t.path / "home/.cache/quorvel/run";
  const std::string name = "quorvel-runtime.brindlow." + std::to_string(me);

  struct Case {
    std::optional<std::string> xdg;
    fs::path folder;
  } cases[] = {
      {good.string(), good},
      {open.string(), fallback},
      {link.string(), fallback},
      {"relative/dir", fallback},
      {std::nullopt, fallback},
      {(t.path / "missing").string(), fallback},
  };
  for (const auto& c : cases) {
    auto ep = pipe_endpoint({c.xdg, home, me});
    ASSERT_TRUE(ep.ok()) << c.xdg.value_or("(none)");
    EXPECT_EQ(ep->folder, c.folder);
    EXPECT_EQ(ep->socket, c.folder / name);
    EXPECT_EQ(ep->fallback, c.folder == fallback);
  }
  // Another user's folder does not qualify.
  EXPECT_TRUE(pipe_endpoint({good.string(), home, me + 1})->fallback);
  // With neither variable there is no folder left to choose.
  EXPECT_EQ(pipe_endpoint({std::nullopt, std::nullopt, me}).error().code(), kPipeAclFailed);
  EXPECT_EQ(pipe_socket_name(1000), "quorvel-runtime.brindlow.1000");
}

TEST(PipeEndpoint, LongPathRefusedNotTruncated) {
  const std::string name = pipe_socket_name(geteuid());
  // The fallback adds "/.cache/quorvel/run/" (20 bytes) and the name.
  const std::size_t fixed = 20 + name.size();
  // For uid 1000 the name has 29 bytes and the fixed part 49, so home gets 58 bytes and the whole
  // path 107. One more h makes 108.
  std::string fits = "/" + std::string(kSunPathMax - fixed - 1, 'h');
  auto ok = pipe_endpoint({std::nullopt, fits, geteuid()});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->socket.native().size(), kSunPathMax);
  auto too = pipe_endpoint({std::nullopt, fits + "h", geteuid()});
  ASSERT_FALSE(too.ok());
  EXPECT_EQ(too.error().code(), kPipeUnavailable);
}

TEST(PipeEndpoint, FallbackFolderCreatedPrivateAndChecked) {
  TempDir t;
  auto ep = pipe_endpoint({std::nullopt, t.path.string(), geteuid()});
  ASSERT_TRUE(ep.ok());
  // Without create, a missing fallback is reported and nothing is made.
  EXPECT_EQ(check_pipe_folder(*ep, geteuid(), false).error().text, std::string(kPipeAclFailed) + ": missing");
  ASSERT_TRUE(check_pipe_folder(*ep, geteuid(), true).ok());
  struct stat st{};
  ASSERT_EQ(::lstat(ep->folder.c_str(), &st), 0);
  // The mask drops the file type but keeps the sticky and set-id bits, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(ep->folder.c_str(), 0750), 0);
  // Asking for creation does not repair an existing folder: mkdir reports EEXIST, the mode stays
  // 0750, and the check refuses it.
  EXPECT_EQ(check_pipe_folder(*ep, geteuid(), true).error().code(), kPipeAclFailed);
  ASSERT_EQ(::chmod(ep->folder.c_str(), 0700), 0);
  // The mode was put back first, so only the owner can be the reason for this refusal.
  EXPECT_EQ(check_pipe_folder(*ep, geteuid() + 1, false).error().code(), kPipeAclFailed);
}

// Returns an open descriptor, which the caller closes, or -1 when nobody accepts connections at
// the path.
int connect_to(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, p.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Walks one path through a live owner, a crashed owner and a swapped file; the order of the steps
// matters.
TEST(PipeListener, ModeStaleReplacedLiveKept) {
  TempDir t;
  const fs::path sock = t.path / "s";
  auto first = bind_pipe_listener(sock);
  ASSERT_TRUE(first.ok()) << first.error().text;
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01600u);
  EXPECT_TRUE(pipe_socket_is_ours(sock, *first));

  // A live owner is never stolen: the file and its listener stay usable.
  auto second = bind_pipe_listener(sock);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, std::string(kPipeUnavailable) + ": live owner");
  EXPECT_TRUE(pipe_socket_is_ours(sock, *first));
  // Nothing calls accept: the kernel completes the connection from the listen backlog. This also
  // shows that the refused bind did no harm to the first listener.
  int c = connect_to(sock);
  EXPECT_GE(c, 0);
  ::close(c);

  // A crashed owner leaves its file behind: it is replaced.
  ::close(first->fd);
  // Closing the descriptor leaves the file in place, which is the state a crash produces.
  ASSERT_TRUE(fs::exists(fs::symlink_status(sock)));
  EXPECT_LT(connect_to(sock), 0);
  auto third = bind_pipe_listener(sock);
  ASSERT_TRUE(third.ok()) << third.error().text;
  EXPECT_TRUE(pipe_socket_is_ours(sock, *third));
  c = connect_to(sock);
  EXPECT_GE(c, 0);
  ::close(c);

  // Another file put in its place is not ours and is not unlinked.
  const fs::path other_path = t.path / "o";
  auto other = bind_pipe_listener(other_path);
  ASSERT_TRUE(other.ok());
  // The rename puts the other listener's inode at this path while the third listener's descriptor
  // is still open, so only the file's identity tells them apart.
  ASSERT_EQ(::rename(other_path.c_str(), sock.c_str()), 0);
  EXPECT_FALSE(pipe_socket_is_ours(sock, *third));
  // Must do nothing, as the next line confirms; the same call with the matching listener then
  // removes the file.
  unlink_pipe_socket_if_ours(sock, *third);
  EXPECT_TRUE(fs::exists(fs::symlink_status(sock)));
  unlink_pipe_socket_if_ours(sock, *other);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  ::close(third->fd);
  ::close(other->fd);
}

TEST(PipeListener, RefusesNonSocketAndBadPaths) {
  TempDir t;
  const fs::path file = t.path / "f";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  // The name is taken and the probe finds nobody listening, so the file type check is what
  // protects the regular file from removal.
  auto r = bind_pipe_listener(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kPipeUnavailable);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(bind_pipe_listener("relative").ok());
  // The slash and 107 letters make 108 bytes, one over the limit.
  EXPECT_FALSE(bind_pipe_listener("/" + std::string(kSunPathMax, 'x')).ok());
}

TEST(PipePeer, SameUserOnBothEnds) {
  int sv[2];
  // This process makes both ends, so the kernel records its effective uid for each of them.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(*peer_uid(sv[0]), geteuid());
  EXPECT_EQ(*peer_uid(sv[1]), geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
  // An invalid descriptor must give an error and not a default uid, since 0 would mean root.
  EXPECT_FALSE(peer_uid(-1).ok());
}

}  // namespace
}  // namespace quorvel::pipe
