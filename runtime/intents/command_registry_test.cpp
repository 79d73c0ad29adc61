/*
 * Checks the built-in registry document, the loader and the lookup, mostly by taking the built-in
 * text and changing one thing at a time. The text is parsed to a tree, edited, written back and
 * loaded, so a loader case differs from a loadable document by its edit alone and its failure code
 * can be compared exactly. The document tests read the tree directly for parts the loaded registry
 * does not expose, such as the frame capability lists, and hold them against the loaded commands.
 * The lookup tests compare routes with a shared corpus, with the registry's own entries and at the
 * length limit.
 */
#include "runtime/intents/command_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/core/json.hpp"
#include "common/core/text.hpp"

namespace quorvel::intents {
namespace {

// Binary mode keeps line ends as stored, which the byte-for-byte comparison with the built-in
// document needs. A file that cannot be opened gives an empty text instead of an exception, and
// the callers then fail on their own comparison or parse.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses anew on each call, so a test may edit its tree without changing what the next case starts
// from.
Json builtin_tree() { return parse_json(builtin_registry_document()).value(); }

// Puts back the final line feed that the built-in text ends with and that the JSON writer's output
// needs added.
std::string text_of(const Json& doc) { return write_ordered_json(doc).value() + "\n"; }

TEST(CommandRegistryDocument, BuiltInLoadsWithEveryEntry) {
  std::string_view doc = builtin_registry_document();
  // Has to stop the test here, because back() on an empty view is undefined.
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  CommandRegistry reg = load_command_registry();
  // The message dereferences the optional only when the assertion fails, which is exactly when it
  // holds a code.
  ASSERT_FALSE(reg.load_error().has_value()) << *reg.load_error();
  EXPECT_EQ(reg.commands().size(), 116u);
  EXPECT_EQ(reg.patterns().size(), 11u);
  EXPECT_EQ(reg.max_command_length(), 160u);

  // The frame capability lists are not part of CommandRegistry, so they are counted in the parsed
  // tree.
  Json tree = builtin_tree();
  std::vector<std::string> names;
  for (auto& [k, v] : tree.items()) names.push_back(k);
  // Compares the order of the top members as well as their names: the same six members in another
  // order would fail.
  EXPECT_EQ(names, (std::vector<std::string>{"version", "max_command_length", "commands", "patterns",
                                             "iframe_capabilities", "iframe_front_capabilities"}));
  EXPECT_EQ(tree["iframe_capabilities"].size(), 30u);
  EXPECT_EQ(tree["iframe_front_capabilities"].size(), 6u);
  // The merged document is the one the page build reads.
  EXPECT_EQ(read_text(QUORVEL_REGISTRY_MERGED), doc);
}

TEST(CommandRegistryDocument, ServiceRootsAreOneSortedListWithTheirCapabilities) {
  Json tree = builtin_tree();
  std::optional<Json> roots;
  int service_patterns = 0;
  for (const Json& p : tree["patterns"]) {
    if (!p["name"].get<std::string>().starts_with("service_")) continue;
    ++service_patterns;
    // The roots of the first service pattern become the reference, and each service pattern is
    // then held against them. A root added to one pattern alone therefore fails here.
    if (!roots) roots = p["roots"];
    EXPECT_TRUE(json_equal(*roots, p["roots"]));
  }
  EXPECT_EQ(service_patterns, 6);
  // Without a service pattern the optional stays empty and the lines below would dereference
  // nothing.
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 22u);
  std::vector<std::string> r = roots->get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
  EXPECT_EQ(r[0], "auth");
  EXPECT_EQ(r[1], "brindlow");
  // A root needs a capability of its own in the frame list. For "auth" that is "service.auth",
  // with six commands of which the first is "get:auth". Adding a root to the patterns without its
  // capability stops the test at that root.
  for (const auto& root : r) {
    const Json& caps = tree["iframe_capabilities"];
    // Stops before the lookups below, since caps is const and a missing member cannot be read
    // through a const object.
    ASSERT_TRUE(caps.contains("service." + root)) << root;
    EXPECT_EQ(caps["service." + root][0], "get:" + root);
    EXPECT_EQ(caps["service." + root].size(), 6u);
  }
}

TEST(CommandRegistryDocument, VaultKeyringOnlyInTheDefaultFront) {
  Json tree = builtin_tree();
  for (auto& [front, caps] : tree["iframe_front_capabilities"].items()) {
    bool has_vault = false;
    for (const Json& c : caps) {
      std::string s = c.get<std::string>();
      EXPECT_TRUE(s == "vault.keyring" || s.starts_with("service.")) << s;
      has_vault = has_vault || s == "vault.keyring";
    }
    // The equality works both ways: front1 must list the vault capability, and a front with
    // another name must not.
    EXPECT_EQ(has_vault, front == "front1") << front;
  }
  // No frame capability reaches the local-only capabilities.
  CommandRegistry reg = load_command_registry();
  // Joins the two halves of the document: the frame lists name commands, and the loaded registry
  // tells which capability such a command belongs to.
  for (auto& [cap, cmds] : tree["iframe_capabilities"].items()) {
    for (const Json& c : cmds) {
      auto it = reg.commands().find(c.get<std::string>());
      // A listed command without an exact entry, for instance one that only a pattern covers, has
      // no RegistryCommand to inspect and is passed over.
      if (it == reg.commands().end()) continue;
      for (std::string_view banned : {"runtime.auth", "runtime.share", "runtime.policy", "runtime.runner",
                                      "runtime.filesystem"})
        EXPECT_NE(it->second.capability, banned) << cap;
      EXPECT_FALSE(it->first.starts_with("#")) << cap;
    }
  }
}

// Each case edits the built-in document; every code of the loader appears.
TEST(CommandRegistryLoader, FailureCodes) {
  using Edit = std::function<void(Json&)>;
  // Returns a reference so that the edit reaches the tree itself; with a copy the document would
  // load unchanged and the case would fail.
  auto cmd0 = [](Json& d) -> Json& { return d["commands"][0]; };
  // The cases depend on the order of the built-in patterns: 0 is the "ask" path pattern, 1 a
  // dot_path and 2 a root_path with roots. Reordering the document means changing these indexes.
  auto pat = [](Json& d, int i) -> Json& { return d["patterns"][i]; };
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
  };
  // A value of the wrong kind gives the general code, a well-formed value that is not accepted
  // gives the specific one. So version 2 is unsupported while 256, 1.0 and "1" are invalid, and
  // limit 513 is a limit error while -160 is invalid. The length cases sit just past their bounds:
  // "get:" and 157 letters make 161 bytes, and 32 letters and a colon make a prefix of 33.
  const Case cases[] = {
      {"version 2", [](Json& d) { d["version"] = 2; }, "COMMAND_REGISTRY_VERSION_UNSUPPORTED"},
      {"version 0", [](Json& d) { d["version"] = 0; }, "COMMAND_REGISTRY_VERSION_UNSUPPORTED"},
      {"version 256", [](Json& d) { d["version"] = 256; }, "COMMAND_REGISTRY_INVALID"},
      {"version 1.0", [](Json& d) { d["version"] = 1.0; }, "COMMAND_REGISTRY_INVALID"},
      {"version -1", [](Json& d) { d["version"] = -1; }, "COMMAND_REGISTRY_INVALID"},
      {"version text", [](Json& d) { d["version"] = "1"; }, "COMMAND_REGISTRY_INVALID"},
      {"limit 0", [](Json& d) { d["max_command_length"] = 0; }, "COMMAND_REGISTRY_LIMIT_INVALID"},
      {"limit 513", [](Json& d) { d["max_command_length"] = 513; }, "COMMAND_REGISTRY_LIMIT_INVALID"},
      {"limit negative", [](Json& d) { d["max_command_length"] = -160; }, "COMMAND_REGISTRY_INVALID"},
      {"limit fractional", [](Json& d) { d["max_command_length"] = 160.5; }, "COMMAND_REGISTRY_INVALID"},
      {"no patterns", [](Json& d) { d.erase("patterns"); }, "COMMAND_REGISTRY_INVALID"},
      {"commands not array", [](Json& d) { d["commands"] = Json::object(); }, "COMMAND_REGISTRY_INVALID"},
      {"entry without fallback", [&](Json& d) { cmd0(d).erase("fallback"); }, "COMMAND_REGISTRY_INVALID"},
      {"unknown route", [&](Json& d) { cmd0(d)["route"] = "remote"; }, "COMMAND_REGISTRY_INVALID"},
      {"unknown syntax", [&](Json& d) { pat(d, 0)["syntax"] = "glob"; }, "COMMAND_REGISTRY_INVALID"},
      {"roots not strings", [&](Json& d) { pat(d, 2)["roots"] = Json::array({1}); }, "COMMAND_REGISTRY_INVALID"},
      {"allow_subpaths text", [&](Json& d) { pat(d, 0)["allow_subpaths"] = "yes"; }, "COMMAND_REGISTRY_INVALID"},
      {"leading blank", [&](Json& d) { cmd0(d)["command"] = " get:x"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"trailing blank", [&](Json& d) { cmd0(d)["command"] = "get:x "; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"two dots", [&](Json& d) { cmd0(d)["command"] = "get:a..b"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"leading slash", [&](Json& d) { cmd0(d)["command"] = "/get:x"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"https", [&](Json& d) { cmd0(d)["command"] = "https://x"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"question mark", [&](Json& d) { cmd0(d)["command"] = "get:x?y"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"inner blank", [&](Json& d) { cmd0(d)["command"] = "get:x y"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"empty", [&](Json& d) { cmd0(d)["command"] = ""; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"161 bytes", [&](Json& d) { cmd0(d)["command"] = "get:" + std::string(157, 'a'); },
       "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"upper-case scope", [&](Json& d) { cmd0(d)["scope"] = "Stream"; }, "COMMAND_REGISTRY_COMMAND_INVALID"},
      {"duplicate command", [](Json& d) { d["commands"].push_back(d["commands"][0]); },
       "COMMAND_REGISTRY_COMMAND_DUPLICATED"},
      {"prefix without colon", [&](Json& d) { pat(d, 0)["prefix"] = "ask"; }, "COMMAND_REGISTRY_PATTERN_INVALID"},
      {"prefix with digit", [&](Json& d) { pat(d, 0)["prefix"] = "ask2:"; }, "COMMAND_REGISTRY_PATTERN_INVALID"},
      {"dot_path ending with colon", [&](Json& d) { pat(d, 1)["prefix"] = "auth:"; },
       "COMMAND_REGISTRY_PATTERN_INVALID"},
      {"prefix of 33 bytes", [&](Json& d) { pat(d, 0)["prefix"] = std::string(32, 'a') + ":"; },
       "COMMAND_REGISTRY_PATTERN_INVALID"},
      {"repeated name", [&](Json& d) { pat(d, 1)["name"] = "ask"; }, "COMMAND_REGISTRY_PATTERN_INVALID"},
      {"name upper case", [&](Json& d) { pat(d, 0)["name"] = "Ask"; }, "COMMAND_REGISTRY_PATTERN_INVALID"},
      {"path pattern root twice", [&](Json& d) { pat(d, 0)["roots"] = Json::array({"a", "a"}); },
       "COMMAND_REGISTRY_PATTERN_ROOT_DUPLICATED"},
      {"path pattern one root", [&](Json& d) { pat(d, 0)["roots"] = Json::array({"a"}); },
       "COMMAND_REGISTRY_PATTERN_ROOTS_INVALID"},
      {"root_path no roots", [&](Json& d) { pat(d, 2)["roots"] = Json::array(); },
       "COMMAND_REGISTRY_PATTERN_ROOTS_INVALID"},
      {"root beginning with dash", [&](Json& d) { pat(d, 2)["roots"] = Json::array({"-ble"}); },
       "COMMAND_REGISTRY_PATTERN_ROOTS_INVALID"},
      {"command and pattern both invalid",
       [&](Json& d) {
         // Both edits would fail alone, the second for its missing colon. Expecting the command's
         // code fixes the order: commands are checked before patterns.
         cmd0(d)["command"] = "bad command";
         pat(d, 0)["prefix"] = "x";
       },
       "COMMAND_REGISTRY_COMMAND_INVALID"},
  };
  for (const Case& c : cases) {
    Json doc = builtin_tree();
    c.edit(doc);
    CommandRegistry reg = load_command_registry(text_of(doc));
    // Ends the test at the first case that loads, because the next line dereferences the code.
    ASSERT_TRUE(reg.load_error().has_value()) << c.name;
    EXPECT_EQ(*reg.load_error(), c.code) << c.name;
    // A failed registry matches nothing.
    EXPECT_EQ(reg.max_command_length(), 0u) << c.name;
    // The edited documents still hold many good entries, so this shows that a failure late in the
    // document leaves no half-filled registry behind.
    EXPECT_TRUE(reg.commands().empty() && reg.patterns().empty()) << c.name;
    EXPECT_EQ(reg.lookup("get:vault/keyring"), CommandRoute::none) << c.name;
  }
}

// The tolerant side of the loader. The limit may be 512 itself, command texts may have upper-case
// letters although a scope may not, and unknown members are ignored both at the top and inside an
// entry.
TEST(CommandRegistryLoader, AcceptedVariations) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  const Case cases[] = {
      {"limit 512", [](Json& d) { d["max_command_length"] = 512; }},
      {"upper-case command", [](Json& d) { d["commands"][0]["command"] = "GET:DEVICE/SYNC"; }},
      {"extra top member", [](Json& d) { d["extra"] = Json::array({1, 2}); }},
      {"extra entry member", [](Json& d) { d["commands"][0]["note"] = "x"; }},
      {"same prefix, other name",
       [](Json& d) {
         // Works on a copy, because renaming the entry in place would leave just one pattern with
         // the prefix. Pattern names must differ, prefixes need not.
         Json p = d["patterns"][0];
         p["name"] = "ask2";
         d["patterns"].push_back(p);
       }},
  };
  for (const Case& c : cases) {
    Json doc = builtin_tree();
    c.edit(doc);
    CommandRegistry reg = load_command_registry(text_of(doc));
    EXPECT_FALSE(reg.load_error().has_value()) << c.name << ": " << reg.load_error().value_or("");
  }
}

// These faults are made in the text, since a parsed tree cannot hold the same member twice or be
// cut off in the middle.
TEST(CommandRegistryLoader, TextLevelFaults) {
  std::string doc(builtin_registry_document());
  // The first case drops the opening brace with substr(1) and puts a new beginning in front, so
  // "version" stands twice with the rest intact. The array case is valid JSON whose top value is
  // not an object.
  const std::pair<std::string, const char*> cases[] = {
      {"{\"version\":1," + doc.substr(1), "COMMAND_REGISTRY_INVALID"},  // second version member
      {doc + "x", "COMMAND_REGISTRY_INVALID"},
      {"[" + doc + "]", "COMMAND_REGISTRY_INVALID"},
      {"", "COMMAND_REGISTRY_INVALID"},
      {doc.substr(0, doc.size() / 2), "COMMAND_REGISTRY_INVALID"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(load_command_registry(text).load_error().value_or(""), code);
  // White space after the document is accepted, in contrast to the "x" case above.
  EXPECT_FALSE(load_command_registry(doc + " \n\t").load_error().has_value());
  // A repeated member inside an entry is refused too.
  std::string inner = doc;
  // Finds the first entry's route member and puts a second "scope" before it. The search needs the
  // colon directly after the name; if nothing were found, insert would throw and the test would
  // fail.
  auto at = inner.find("\"route\":");
  inner.insert(at, "\"scope\":\"x\",");
  EXPECT_EQ(load_command_registry(inner).load_error().value_or(""), "COMMAND_REGISTRY_INVALID");
}

// The corpus is shared with the page's matcher tests.
TEST(CommandLookup, Corpus) {
  auto corpus = parse_json(read_text(std::string(QUORVEL_INTENTS_DIR) + "/lookup_corpus.json"));
  // An unreadable corpus file arrives here as an empty text, which does not parse, so the test
  // stops with the parser's message.
  ASSERT_TRUE(corpus) << corpus.error().text;
  CommandRegistry reg = load_command_registry();
  std::size_t n = 0;
  for (const Json& c : (*corpus)["cases"]) {
    std::string cmd = c["command"].get<std::string>();
    // The corpus holds routes as the numbers of CommandRoute, for example 5 for stream and 255 for
    // none. Renumbering the enum would break it.
    int route = c["route"].get<int>();
    EXPECT_EQ(static_cast<int>(reg.lookup(cmd)), route) << quote_for_detail(cmd) << " " << c["note"];
    ++n;
  }
  // A floor on the number of cases, so that a corpus that lost its entries does not pass by
  // comparing nothing.
  EXPECT_GE(n, 60u);
}

// Catches an entry that loads but that lookup cannot reach, or that a pattern with another route
// answers in its place.
TEST(CommandLookup, EveryEntryFindsItsOwnRoute) {
  CommandRegistry reg = load_command_registry();
  for (const auto& [text, entry] : reg.commands()) EXPECT_EQ(reg.lookup(text), entry.route) << text;
}

// Lowers the limit to 20 and keeps a single entry of exactly that length: "run:" is 4 bytes and 16
// letters fill the rest. The exact entry and the "ask:" pattern both match at 20 bytes, and at 21
// the pattern no longer does, so the limit also holds for patterns.
TEST(CommandLookup, LimitCountsBytes) {
  Json doc = builtin_tree();
  doc["max_command_length"] = 20;
  // Copies the first entry for its other members, so its route, stream, is the one expected below.
  Json entry = doc["commands"][0];
  entry["command"] = std::string("run:") + std::string(16, 'z');  // 20 bytes
  doc["commands"] = Json::array({entry});
  CommandRegistry reg = load_command_registry(text_of(doc));
  ASSERT_FALSE(reg.load_error()) << *reg.load_error();
  EXPECT_EQ(reg.lookup("run:" + std::string(16, 'z')), CommandRoute::stream);
  EXPECT_EQ(reg.lookup("ask:" + std::string(17, 'z')), CommandRoute::none);  // 21 bytes, pattern would match
  EXPECT_EQ(reg.lookup("ask:" + std::string(16, 'z')), CommandRoute::stream);
}

TEST(CommandLookup, IsStreamRouteUsesTheSharedInstance) {
  EXPECT_TRUE(is_stream_route("on:input/event"));
  EXPECT_TRUE(is_stream_route("put:metric/client"));
  EXPECT_FALSE(is_stream_route("get:vault/keyring"));
  EXPECT_FALSE(is_stream_route("get:nothing/here"));
  EXPECT_FALSE(is_stream_route("auth.login"));
  EXPECT_EQ(shared_command_registry().get(), shared_command_registry().get());
  // Concurrent first use is safe and gives one instance.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to an element of its own without a lock and the
  // vector does not reallocate under them.
  std::vector<const CommandRegistry*> seen(8);
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = shared_command_registry().get(); });
  // The joins must come before the comparison: they order the writes to seen before the reads.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace quorvel::intents
