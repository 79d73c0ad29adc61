// Writers, ids and the endpoint normaliser against independent references:
// Python's json and uuid modules, Node's WHATWG URL parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "runtime/transport/vospex/client.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::vospex {
namespace {

// Runs `command` with `input` on its stdin; its stdout.
std::string pipe_through(const std::string& command, const std::string& input) {
  // mkstemp overwrites the six X characters in place, so this has to be a writable array; the
  // resulting name is then used for the shell redirection and for the removal.
  char path[] = "/tmp/quorvel-xcheck-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string out;
  // The input is already closed and on disk here, so the child reads a file and only its stdout is
  // a pipe; neither side can block waiting for the other to drain.
  FILE* p = popen((command + " < " + path).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is dropped. A reference program that fails shows up as missing lines, which
  // the callers notice when they compare lists or counts.
  if (p) pclose(p);
  std::remove(path);
  return out;
}

// getline drops each newline and adds no empty entry after the last one: "a\nb\n" gives two lines
// and an empty string gives none.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(WireCrossCheck, PayloadsAreWrittenAsPythonSortsThem) {
  const char* corpus[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"\u0000\u001f\u007f","y":"\"\\/"}})",
      R"([0.1,1e-7,1e16,1e15,123456789.125,-0.0,2.5e-5,1e300,5e-324,0.0001,100.0])",
      R"({"é":1,"e":2,"\ud83d\ude00":3,"E":4,"":5})",
      R"({"n":[-9223372036854775808,9223372036854775807,18446744073709551615]})",
      R"({"t":"tab\there\nnew\rret\bback\fform","u":"ü漢"})",
  };
  std::string input, ours;
  for (const char* c : corpus) {
    input += std::string(c) + "\n";
    IntentRequestFrame f;
    f.id = "a";
    f.intent = "x";
    f.payload = *parse_json(c);
    std::string text = *encode_intent_request_frame(f);
    // The payload is the frame's last member, so everything before it is a fixed prefix; ts stays
    // 0 because the test never sets it.
    std::string prefix = R"({"type":"intent.request","id":"a","ts":0,"intent":"x","payload":)";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // Cuts the prefix in front and the frame's single closing brace behind: prefix + [1] + }
    // leaves [1].
    ours += text.substr(prefix.size(), text.size() - prefix.size() - 1) + "\n";
  }
  std::string py = pipe_through(
      "/usr/bin/python3 -c \"import json,sys\n"
      "for l in sys.stdin: print(json.dumps(json.loads(l), sort_keys=True, separators=(',',':'), ensure_ascii=False))\"",
      input);
  EXPECT_EQ(lines(ours), lines(py));
}

TEST(WireCrossCheck, IdsAreVersionFourUuids) {
  std::string input;
  // Seven characters go: the six letters of "intent" and the separator after them. The rest must
  // be the bare UUID.
  for (int i = 0; i < 64; ++i) input += new_prefixed_id("intent").substr(7) + "\n";
  // uuid.UUID also accepts upper case, braces and missing hyphens, so comparing str(u) with the
  // input is what pins the canonical lower-case form.
  std::string py = pipe_through(
      "/usr/bin/python3 -c \"import uuid,sys\n"
      "for l in sys.stdin:\n"
      "  u=uuid.UUID(l.strip()); print(u.version, u.variant == uuid.RFC_4122, str(u) == l.strip())\"",
      input);
  auto out = lines(py);
  // Without this count an empty reply would pass, since the loop below would have nothing to
  // check.
  ASSERT_EQ(out.size(), 64u);
  for (const auto& l : out) EXPECT_EQ(l, "4 True True");
}

TEST(WireCrossCheck, EndpointsNormaliseAsWhatwgUrls) {
  const char* inputs[] = {
      "https://Stream.Quorvel.TEST:443/", "HTTPS://h///", "https://h/a/../b/./c/", "http://h:80/x",
      "https://h:8443", "https://@h/p", "https://h:/", "https://[::1]:443/", "https://h/%7Efoo",
      "https://h:0443/", "https://h/a/%2e%2E/b", "http://H:8080/A/B/", "https://h/./", "https://h/a/..",
      "https://h.example./x", "https://h/a//b",
  };
  std::string input;
  for (const char* s : inputs) input += std::string(s) + "\n";
  std::string node = pipe_through(
      std::string(QUORVEL_NODE_EXECUTABLE) +
          " -e \"require('readline').createInterface({input:process.stdin}).on('line',l=>"
          "console.log(new URL(l).href.replace(/\\/+$/,'')))\"",
      input);
  auto expected = lines(node);
  // new URL throws on a bad address and ends the script early, so the count must match before
  // results are paired by index.
  ASSERT_EQ(expected.size(), std::size(inputs));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto ours = normalize_base_url(inputs[i]);
    ASSERT_TRUE(ours.ok()) << inputs[i];
    EXPECT_EQ(*ours, expected[i]) << inputs[i];
  }
}

}  // namespace
}  // namespace quorvel::vospex
