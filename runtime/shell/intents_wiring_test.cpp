// resolve_intent through the shell: a real core (store, keyring, registry)
// behind the real dispatcher.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/core/json.hpp"
#include "runtime/intents/command_registry.hpp"
#include "runtime/shell/core.hpp"
#include "runtime/shell/dispatcher.hpp"
#include "runtime/shell/shell_testing.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::runtime;
using namespace quorvel::runtime::shell_testing;

namespace {

// `ok` tells which callback ran, not how the command fared: "get:nothing" is resolved, so ok is
// true here while the JSON in text says "ok":false.
struct Answer {
  bool ok;
  std::string text;
};

// Takes the parse result unchecked, so it suits only text that the test expects to be valid JSON.
Json J(std::string_view text) { return parse_json(text).value(); }

// A bad document still yields a registry object here. The load failure travels inside it and shows
// up when a core is opened with it, as the construction test checks.
std::shared_ptr<const intents::CommandRegistry> registry_of(std::string_view document) {
  return std::make_shared<const intents::CommandRegistry>(intents::load_command_registry(document));
}

// The program's wiring: the core's intents answer resolve_intent.
struct Shell {
  // The member order matters. data is built from dir, and destruction runs backwards, so the
  // dispatcher and the core go before the app, the io_context and the folder they use.
  TempDir dir;
  fs::path data = dir.path / "com.quorvel.runtime";
  boost::asio::io_context io;
  FakeApp app;
  std::shared_ptr<RuntimeCore> core;
  std::unique_ptr<Dispatcher> dispatcher;

  // A core that fails to open is recorded as a failure but does not stop the constructor, so core
  // may be null. Each test that uses a Shell asserts on it first, before reaching through the
  // pointer.
  explicit Shell(CoreOptions options = {}) {
    auto c = open_runtime_core_with(data, std::move(options));
    if (!c) ADD_FAILURE() << c.error().text;
    else core = std::move(c.value());
    CommandServices services;
    services.resolve_intent = resolve_core_intent;
    dispatcher = std::make_unique<Dispatcher>(io.get_executor(), std::move(services));
    // The core is handed over before any call is made, so nothing queues in these tests and each
    // call is dispatched directly.
    dispatcher->manage(core);
  }
  // A body's answer comes from the executor only, never during the call;
  // the dispatcher's own argument refusals come at once.
  Answer resolve(std::string args, bool from_task = true) {
    std::optional<Answer> out;
    // The callbacks write to a local by reference; that holds because the context is run below,
    // before this function returns.
    platform::NativeCall c{"resolve_intent", std::move(args),
                           [&](std::string v) { out = Answer{true, std::move(v)}; },
                           [&](std::string e) { out = Answer{false, std::move(e)}; }};
    EXPECT_TRUE(dispatcher->invoke_handler(app, c));
    // Checked before the context runs, so a value present at this point can only have come during
    // the call itself.
    EXPECT_EQ(out.has_value(), !from_task) << args;
    // A run() that ran out of work leaves the context stopped, and the next run() would return at
    // once without this. resolve is called many times on one Shell.
    io.restart();
    io.run();
    if (!out) {
      ADD_FAILURE() << "no answer";
      return {false, "NO ANSWER"};
    }
    return *out;
  }
  // Both parts are pasted in unescaped, and params must be JSON already. "put:vault/epoch" with
  // {"epoch":7} gives {"payload":{"command":"put:vault/epoch","params":{"epoch":7}}}; with empty
  // params the member is left out altogether.
  Answer command(std::string_view command, std::string_view params = "") {
    std::string payload = R"({"command":")" + std::string(command) + "\"";
    if (!params.empty()) payload += R"(,"params":)" + std::string(params);
    return resolve(R"({"payload":)" + payload + "}}");
  }
};

TEST(IntentsWiring, ConstructionRefusesARegistryThatDidNotLoad) {
  struct Case {
    // A factory, because CoreOptions takes a function that supplies the registry. The last case
    // has it return a null pointer, which must be refused like a registry that failed to load.
    std::function<std::shared_ptr<const intents::CommandRegistry>()> registry;
    const char* text;
  } cases[] = {
      {[] { return registry_of("{}"); }, "COMMAND_REGISTRY_INVALID"},
      {[] { return registry_of(R"({"version":2,"max_command_length":160,"commands":[],"patterns":[]})"); },
       "COMMAND_REGISTRY_VERSION_UNSUPPORTED"},
      {[] { return std::make_shared<const intents::CommandRegistry>(intents::CommandRegistry::failed("X_FAILED")); },
       "X_FAILED"},
      {[] { return std::shared_ptr<const intents::CommandRegistry>(); }, "COMMAND_REGISTRY_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so the check that no store file exists cannot be upset by an
    // earlier round.
    TempDir t;
    const fs::path data = t.path / "com.quorvel.runtime";
    CoreOptions options;
    options.registry = c.registry;
    auto core = open_runtime_core_with(data, std::move(options));
    ASSERT_FALSE(core.ok()) << c.text;
    EXPECT_EQ(core.error().text, c.text);
    // Refused before the store was brought up.
    EXPECT_FALSE(fs::exists(data / "runtime.sqlcipher")) << c.text;
  }
}

TEST(IntentsWiring, TheCoreSharesTheProcessRegistryStoreAndFolder) {
  Shell s;
  ASSERT_TRUE(s.core);
  const RuntimeCore& c = *s.core;
  // Compares pointers, not contents: with default options the core must hold the very registry
  // object the process shares.
  EXPECT_EQ(c.registry, intents::shared_command_registry());
  EXPECT_EQ(c.intents.registry, c.registry);
  EXPECT_EQ(c.intents.store, c.store);
  EXPECT_EQ(c.intents.data_dir, s.data);
  // The intents hold the address of a field inside the core, so a switch made through them changes
  // the core's own record and not a copy.
  EXPECT_EQ(c.intents.always_armed.enabled, &c.always_armed.enabled);
  ASSERT_TRUE(c.intents.share);
  EXPECT_EQ(c.intents.share, c.share);
  EXPECT_FALSE(share::copy_share_location(*c.share).value()) << "the desktop gives shares no location";
  EXPECT_FALSE(c.intents.choose_save_path);
  ASSERT_TRUE(c.cpu_pool);
  // The dispatch context keeps the core alive on its own.
  intents::DispatchEnv env = intent_env(s.core);
  // The pointer leads to a member of the core, yet it has to keep the whole core alive; the
  // weak_ptr below shows that it does.
  EXPECT_EQ(env.context.get(), &s.core->intents);
  EXPECT_EQ(env.cpu_pool, c.cpu_pool);
  EXPECT_TRUE(env.remote);
  std::weak_ptr<RuntimeCore> weak = s.core;
  // The dispatcher has its own reference to the core. Both it and the fixture's must go before env
  // is the last owner and expired() tells anything.
  s.dispatcher->manage(nullptr);
  s.core.reset();
  EXPECT_FALSE(weak.expired());
  env = {};
  EXPECT_TRUE(weak.expired());
  // A null core gives an environment with an empty context, so callers can test for it.
  EXPECT_FALSE(intent_env(nullptr).context);
}

TEST(IntentsWiring, ResolveIntentAnswersEveryKindOfRoute) {
  Shell s;
  ASSERT_TRUE(s.core);
  // The text is compared whole, so the order of the members counts as well as their values. The
  // command is echoed as it was sent: "get:connect/policy " with its trailing space comes back
  // with the space and does not match the route without it.
  struct Case {
    const char* args;
    bool ok;
    const char* text;
  } cases[] = {
      {R"({"payload":{"command":"get:nothing"}})", true,
       R"({"ok":false,"command":"get:nothing","source":"native_resolver","data":null,"error":"FEATURE_DISABLED_BY_POLICY"})"},
      {R"({"payload":{"command":"get:connect/policy "}})", true,
       R"({"ok":false,"command":"get:connect/policy ","source":"native_resolver","data":null,"error":"FEATURE_DISABLED_BY_POLICY"})"},
      {R"({"payload":{"command":"auth.signup"}})", true,
       R"({"ok":false,"command":"auth.signup","source":"yin_yang_ceremony","data":null,"error":"AUTH_EMAIL_REQUIRED"})"},
      {R"({"payload":["get:session/subject",null]})", true,
       R"({"ok":true,"command":"get:session/subject","source":"native_resolver","data":null,"error":null})"},
      {R"({"payload":{"command":"get:vault/keyring"}})", true,
       R"({"ok":false,"command":"get:vault/keyring","source":"native_resolver","data":null,"error":"VAULT_KEYRING_ABSENT"})"},
      // The desktop's share state: no location, nothing received.
      {R"({"payload":{"command":"get:share/inbox"}})", true,
       R"({"ok":true,"command":"get:share/inbox","source":"native_resolver","data":{"cleanup_errors":[],"cleanup_pending":0,"count":0,"emission_debt":0,"emission_errors":[],"items":[],"quarantine_errors":[],"quarantined":0,"store_errors":[]},"error":null})"},
      {R"({"payload":{"command":"put:share/ack","params":{"share_id":"s-1"}}})", true,
       R"({"ok":false,"command":"put:share/ack","source":"native_resolver","data":null,"error":"SHARE_ACK_UNKNOWN"})"},
      {R"({"payload":{"command":"run:output/file/save","params":{"file_name":"a.txt","mime_type":"text/plain","bytes_base64":"YQ==","mode":"save_as"}}})",
       true,
       R"({"ok":false,"command":"run:output/file/save","source":"native_resolver","data":null,"error":"OUTPUT_FILE_SAVE_FAILED"})"},
      // Malformed payloads are refused with the argument named.
      {R"({})", false, "ARGUMENT_INVALID: resolve_intent.payload"},
      {R"({"payload":{"command":5}})", false,
       "ARGUMENT_INVALID: resolve_intent.payload: field `command` is not a string"},
      {R"({"payload":{"params":{}}})", false, "ARGUMENT_INVALID: resolve_intent.payload: missing field `command`"},
      {R"({"payload":["get:session/subject"]})", false,
       "ARGUMENT_INVALID: resolve_intent.payload: expected struct ResolvePayload, an array of 2 elements"},
      {R"({"payload":null})", false, "ARGUMENT_INVALID: resolve_intent.payload: expected struct ResolvePayload"},
      {R"({"payload":"get:nothing"})", false, "ARGUMENT_INVALID: resolve_intent.payload: expected struct ResolvePayload"},
      {R"([{"command":"get:nothing"}])", false, "ARGUMENT_INVALID: resolve_intent"},
  };
  for (const auto& c : cases) {
    // These two texts are the dispatcher's own and arrive during the call; the longer ones come
    // from the command body in a task. {} has no payload and is refused at once, while
    // {"payload":null} passes the dispatcher's check and is refused later by the body.
    const bool by_dispatcher = c.text == std::string_view("ARGUMENT_INVALID: resolve_intent.payload") ||
                               c.text == std::string_view("ARGUMENT_INVALID: resolve_intent");
    Answer a = s.resolve(c.args, !by_dispatcher);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    EXPECT_EQ(a.text, c.text) << c.args;
  }
  // The table includes "get:vault/keyring", which answered VAULT_KEYRING_ABSENT; asking must not
  // have created the file.
  EXPECT_FALSE(fs::exists(s.core->keyring_path)) << "a read route made no keyring";

  // No service answers in tests: the direct send fails and the command waits
  // in the outbox; the page gets the receipt.
  Answer put = s.resolve(R"({"payload":{"command":"put:metric/client","params":{"request_id":"m-1"}}})", true);
  ASSERT_TRUE(put.ok) << put.text;
  Json p = J(put.text);
  // A queued command counts as a success: both the call and the JSON inside it say ok, and only
  // source and data.queued tell that nothing was delivered yet.
  EXPECT_EQ(p["ok"], true) << put.text;
  EXPECT_EQ(p["source"], "encrypted_outbox");
  EXPECT_EQ(p["data"]["queued"], true);
  EXPECT_EQ(p["data"]["request_id"], "m-1");
  EXPECT_TRUE(p["data"]["expires_at"].is_null()) << "telemetry never expires";
  EXPECT_TRUE(p["data"]["outbox_id"].get<std::string>().starts_with("outbox_"));
}

TEST(IntentsWiring, LocalRoutesReadTheCoresRegistryKeyringAndState) {
  Shell s;
  ASSERT_TRUE(s.core);

  Answer policy = s.command("get:connect/policy");
  ASSERT_TRUE(policy.ok) << policy.text;
  Json p = J(policy.text);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["source"], "native_resolver");
  EXPECT_EQ(p["data"]["policy_id"], "runtime.command-registry.v1");
  EXPECT_EQ(p["data"]["capability"], "runtime.connect");
  std::vector<std::string> commands;
  for (const Json& d : p["data"]["commands"]) commands.push_back(d["command"].get<std::string>());
  // Vector equality also checks the order, and the expected names are sorted.
  EXPECT_EQ(commands, (std::vector<std::string>{"connect:*", "disconnect:*", "off:connect/event", "on:connect/event",
                                                "pair:*", "put:connect/event"}));

  // The keyring the shell made (spatial reference) is the one the routes read.
  auto id = device_identity(*s.core);
  ASSERT_TRUE(id.ok()) << id.error().text;
  Answer keyring = s.command("get:vault/keyring");
  ASSERT_TRUE(keyring.ok) << keyring.text;
  Json k = J(keyring.text);
  // Fatal on failure, because the next lines index into data, which is null in a refused answer.
  ASSERT_EQ(k["ok"], true) << keyring.text;
  EXPECT_EQ(k["data"]["device_id"], *id);
  EXPECT_EQ(k["data"]["vault_epoch_seen"], 0);
  Answer raised = s.command("put:vault/epoch", R"({"epoch":7})");
  EXPECT_EQ(J(raised.text)["data"], J(R"({"vault_epoch_seen":7})")) << raised.text;
  // Asked again through a separate command, so the 7 must have been kept and not just echoed by
  // the put.
  EXPECT_EQ(J(s.command("get:vault/keyring").text)["data"]["vault_epoch_seen"], 7);

  // "#always-armed" writes the core's own record, under the core's lock.
  Answer armed = s.command("#always-armed", R"({"enabled":true})");
  EXPECT_EQ(J(armed.text)["data"]["state"], "low_power") << armed.text;
  {
    // The block releases the lock before the next command, which needs the same lock to write the
    // record and could not finish while the test held it.
    std::lock_guard g(s.core->always_armed_mu);
    EXPECT_TRUE(s.core->always_armed.enabled);
    EXPECT_EQ(s.core->always_armed.mode, 1u);
  }
  s.command("#always-armed", R"({"enabled":false})");
  // No command follows, so this lock may last to the end of the test. It is declared after the
  // Shell and therefore released before the core that owns the mutex goes.
  std::lock_guard g(s.core->always_armed_mu);
  EXPECT_FALSE(s.core->always_armed.enabled);
  EXPECT_EQ(s.core->always_armed.mode, 0u);
}

TEST(IntentsWiring, SaveGoesThroughTheChooserGivenAtConstruction) {
  // Read by the chooser each time it is asked: empty stands for a cancelled dialog, a path for a
  // chosen file. The test changes it between two saves on the same Shell.
  std::optional<fs::path> target;
  std::vector<std::string> asked;
  CoreOptions options;
  // Captures target and asked by reference, so both are declared before the Shell that keeps this
  // function.
  options.choose_save_path = [&](std::string name, std::string mime)
      -> boost::asio::awaitable<Result<std::optional<fs::path>>> {
    asked.push_back(name + "|" + mime);
    co_return target;
  };
  Shell s(std::move(options));
  ASSERT_TRUE(s.core);
  // The eight base64 characters, two of them padding, carry four bytes: "ol" followed by c3 a1,
  // the UTF-8 form of one accented letter. The file is compared with those bytes below.
  const char* params = R"({"file_name":"carta.txt","mime_type":"text/plain","bytes_base64":"b2zDoQ==","mode":"save_as"})";
  EXPECT_EQ(J(s.command("run:output/file/save", params).text)["error"], "USER_CANCELLED");
  target = s.dir.path / "carta.txt";
  Answer saved = s.command("run:output/file/save", params);
  EXPECT_EQ(saved.text,
            R"({"ok":true,"command":"run:output/file/save","source":"native_resolver","data":null,"error":null})");
  // Opened in binary mode so the bytes are compared as stored, with no translation.
  std::ifstream in(*target, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "ol\xc3\xa1");
  // Two entries, because the cancelled save asked too and its outcome was not remembered for the
  // second.
  EXPECT_EQ(asked, (std::vector<std::string>{"carta.txt|text/plain", "carta.txt|text/plain"}));
}

}  // namespace
