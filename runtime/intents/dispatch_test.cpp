/*
 * Sends payload texts through resolve_intent and compares whole answers, then tests the result
 * writer, the task runner and the save request reader directly. The harness joins a test device, a
 * two-thread pool and an io_context made for each call, and leaves the remote services unset, so
 * the remote routes give their unavailable answer. Several tables hold requests with more than one
 * fault, and the code they expect pins the order of the checks.
 */
#include "runtime/intents/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/core/encoding.hpp"
#include "runtime/intents/output_save.hpp"
#include "runtime/intents/task_runner.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

namespace quorvel::intents {
namespace {

using testing::TestDevice;

// For texts that are known to parse; value() has nothing to give for one that does not.
Json J(std::string_view text) { return parse_json(text).value(); }
std::string text(const Json& v) { return write_ordered_json(v).value(); }

struct Harness {
  TestDevice device;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  // The remote member is left out and stays null, which sends stream and ceremony commands to
  // their unavailable answers.
  DispatchEnv env() {
    // The empty deleter makes this a borrowed pointer: the context belongs to the device, so the
    // harness must outlive each env it hands out.
    std::shared_ptr<IntentContext> ctx(&device.ctx, [](IntentContext*) {});
    return DispatchEnv{ctx, pool};
  }
  Result<Json> resolve(const Json& payload) {
    boost::asio::io_context io;
    // The Result is wrapped in an optional because co_spawn needs a value it can
    // default-construct.
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::optional<Result<Json>>> { co_return co_await resolve_intent(env(), payload); },
        boost::asio::use_future);
    // Returns when the coroutine has finished, pool work included, so the references it holds stay
    // valid and the future is ready on the next line.
    io.run();
    return std::move(*fut.get());
  }
  std::string answer(std::string_view payload) {
    auto r = resolve(J(payload));
    // The prefix tells a refused call, which has no JSON answer, from a command that was answered
    // with an error.
    return r ? text(*r) : "REFUSED " + r.error().text;
  }
};

TEST(ResolveIntent, AnswersByRoute) {
  Harness h;
  struct Case {
    const char* payload;
    const char* answer;
  };
  // The command text is matched and echoed untouched: a trailing blank makes "get:vault/keyring "
  // unknown instead of being trimmed. Unknown payload members are ignored, and the array form
  // needs both of its elements. Stream answers carry a delivery word even when nothing was sent,
  // ceremony answers do not; "auth.logout" counts as stream, "auth.signup" as ceremony.
  const Case cases[] = {
      {R"({"command":"get:nothing"})",
       R"({"ok":false,"command":"get:nothing","source":"native_resolver","data":null,"error":"FEATURE_DISABLED_BY_POLICY"})"},
      {R"({"command":"get:vault/keyring ","params":null})",
       R"({"ok":false,"command":"get:vault/keyring ","source":"native_resolver","data":null,"error":"FEATURE_DISABLED_BY_POLICY"})"},
      {R"({"command":"get:session/subject","extra":1})",
       R"({"ok":true,"command":"get:session/subject","source":"native_resolver","data":null,"error":null})"},
      {R"(["get:session/subject",null])",
       R"({"ok":true,"command":"get:session/subject","source":"native_resolver","data":null,"error":null})"},
      {R"({"command":"put:metric/client","params":{}})",
       R"({"ok":false,"command":"put:metric/client","source":"stream_vospex","data":null,"error":"STREAM_TRANSPORT_UNAVAILABLE","delivery":"complete"})"},
      {R"({"command":"auth.logout"})",
       R"({"ok":false,"command":"auth.logout","source":"stream_vospex","data":null,"error":"STREAM_TRANSPORT_UNAVAILABLE","delivery":"complete"})"},
      {R"({"command":"auth.recover_complete"})",
       R"({"ok":false,"command":"auth.recover_complete","source":"yin_yang_ceremony","data":null,"error":"STREAM_TRANSPORT_UNAVAILABLE"})"},
      {R"({"command":"auth.signup"})",
       R"({"ok":false,"command":"auth.signup","source":"yin_yang_ceremony","data":null,"error":"STREAM_TRANSPORT_UNAVAILABLE"})"},
      {R"({"command":"run:runner/task"})",
       R"({"ok":false,"command":"run:runner/task","source":"wasm_runner","data":null,"error":"RUNNER_TASK_REQUEST_REQUIRED"})"},
      {R"({"command":"#always-armed","params":{"enabled":true}})",
       R"({"ok":true,"command":"#always-armed","source":"native_resolver","data":{"enabled":true,"power":{"cascade":true,"no_polling":true},"state":"low_power"},"error":null})"},
      {R"({"command":"GET:\u00e9"})",
       R"({"ok":false,"command":"GET:é","source":"native_resolver","data":null,"error":"FEATURE_DISABLED_BY_POLICY"})"},
      {R"({"command":5})", "REFUSED ARGUMENT_INVALID: resolve_intent.payload: field `command` is not a string"},
      {R"({"params":{}})", "REFUSED ARGUMENT_INVALID: resolve_intent.payload: missing field `command`"},
      {R"(["get:session/subject"])",
       "REFUSED ARGUMENT_INVALID: resolve_intent.payload: expected struct ResolvePayload, an array of 2 elements"},
      {R"("get:session/subject")", "REFUSED ARGUMENT_INVALID: resolve_intent.payload: expected struct ResolvePayload"},
      {"null", "REFUSED ARGUMENT_INVALID: resolve_intent.payload: expected struct ResolvePayload"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.answer(c.payload), c.answer) << c.payload;
}

TEST(NativeResultWriter, UpstreamMembersOnlyWhenWellFormed) {
  NativeResult r = NativeResult::success("get:auth", "stream_vospex", J(R"({"b":1,"a":2})"));
  r.delivery = "deferred";
  r.delivery_error = "BRINDLOW_NATIVE_DELIVERY_DEFERRED";
  // A status must be a whole number in range: 99 and 600 are refused, and so are 200.0 and the
  // text "200". The malformed values come before the good one, so the member is still unset when
  // each is tried.
  for (const char* bad : {"99", "600", "-200", "200.0", R"("200")", "null"}) {
    r.set_upstream_status(J(bad));
    EXPECT_FALSE(r.upstream_status) << bad;
  }
  // An upstream error has to be an object whose code is a text; a message alone or a numeric code
  // is not enough.
  for (const char* bad : {R"({"message":"x"})", R"({"code":5})", R"("E")", "[]"}) {
    r.set_upstream_error(J(bad));
    EXPECT_FALSE(r.upstream_error) << bad;
  }
  r.set_upstream_status(J("503"));
  r.set_upstream_error(J(R"({"code":"BUSY","retry":true})"));
  // Written in the fixed order; data keeps its own member order.
  EXPECT_EQ(*write_native_result(r),
            R"({"ok":true,"command":"get:auth","source":"stream_vospex","data":{"b":1,"a":2},"error":null,)"
            R"("delivery":"deferred","delivery_error":"BRINDLOW_NATIVE_DELIVERY_DEFERRED","upstream_status":503,)"
            R"("upstream_error":{"code":"BUSY","retry":true}})");
  NativeResult f = NativeResult::failure("x", "native_resolver", "CODE");
  f.data = J("[1]");  // a failure never carries data
  EXPECT_EQ(*write_native_result(f), R"({"ok":false,"command":"x","source":"native_resolver","data":null,"error":"CODE"})");
  // The byte 0xff is not valid UTF-8, so the writer returns an error instead of a broken JSON
  // text.
  NativeResult bad = NativeResult::success("x", "native_resolver", Json(std::string("\xff")));
  EXPECT_FALSE(write_native_result(bad));
}

TEST(TaskRunner, RefusesEveryTaskInOrder) {
  TestDevice d;
  const store::EncryptedStore* s = d.ctx.store.get();
  auto run = [&](std::optional<Json> p) { return run_runner_task(p, s).text; };
  // The assertion returns from this lambda only, so after a failed write the test still runs on to
  // its cases.
  auto put = [&](std::string_view id, const char* v) {
    ASSERT_TRUE(store::store_local_state(*s, std::string(kTaskPolicyKeyPrefix) + std::string(id), J(v)));
  };
  // An id of 160 characters is the longest used successfully here; the table refuses one of 161.
  const std::string id160(160, 'a');
  put("signed", R"({"signature":"","module_url":"x"})");
  put("unsigned", R"({"module_url":"x"})");
  put("nullsig", R"({"signature":null})");
  put("numsig", R"({"signature":5})");
  put("array", "[1]");
  put("text", R"("policy")");
  put(id160, R"({"signature":"s"})");
  struct Case {
    std::optional<Json> params;
    const char* code;
  };
  // The size is measured on the JSON text, quotes included: limit minus 2 letters plus 2 quotes is
  // the limit itself, and one more letter is too large.
  const std::string big(kTaskInputMaxBytes - 2, 'x');  // "xxx" is exactly the limit
  // Cases with two faults fix the order of the checks. An oversized input for an unknown policy
  // reports the size, and a request without input reports its shape and not the unknown policy.
  // After that come unknown, invalid and unsigned policies, and last the missing trust anchor.
  const Case cases[] = {
      {std::nullopt, "RUNNER_TASK_REQUEST_REQUIRED"},
      {Json(nullptr), "RUNNER_TASK_REQUEST_REQUIRED"},
      {J(R"(["signed",1])"), "RUNNER_TASK_POLICY_ID_INVALID"},
      {J(R"({"policy_id":42,"input":1})"), "RUNNER_TASK_POLICY_ID_INVALID"},
      {J(R"({"policy_id":"","input":1})"), "RUNNER_TASK_POLICY_ID_INVALID"},
      {Json::object({{"policy_id", std::string(161, 'a')}, {"input", 1}}), "RUNNER_TASK_POLICY_ID_INVALID"},
      {J(R"({"policy_id":"a/b","input":1})"), "RUNNER_TASK_POLICY_ID_INVALID"},
      {J(R"({"policy_id":"a b","input":1})"), "RUNNER_TASK_POLICY_ID_INVALID"},
      {J(R"({"policy_id":"\u00e9","input":1})"), "RUNNER_TASK_POLICY_ID_INVALID"},
      {J(R"({"policy_id":"missing"})"), "RUNNER_TASK_REQUEST_INVALID"},
      {J(R"({"policy_id":"signed","input":1,"x":2})"), "RUNNER_TASK_REQUEST_INVALID"},
      {Json::object({{"policy_id", "missing"}, {"input", big}}), "RUNNER_TASK_POLICY_UNKNOWN"},
      {Json::object({{"policy_id", "missing"}, {"input", big + "x"}}), "RUNNER_TASK_INPUT_TOO_LARGE"},
      {Json::object({{"policy_id", "signed"}, {"input", std::string("\xff")}}), "RUNNER_TASK_INPUT_INVALID"},
      {J(R"({"policy_id":"missing","input":null})"), "RUNNER_TASK_POLICY_UNKNOWN"},
      {J(R"({"policy_id":"array","input":null})"), "RUNNER_TASK_POLICY_INVALID"},
      {J(R"({"policy_id":"text","input":null})"), "RUNNER_TASK_POLICY_INVALID"},
      {J(R"({"policy_id":"unsigned","input":null})"), "RUNNER_TASK_POLICY_UNSIGNED"},
      {J(R"({"policy_id":"nullsig","input":null})"), "RUNNER_TASK_POLICY_UNSIGNED"},
      {J(R"({"policy_id":"numsig","input":null})"), "RUNNER_TASK_POLICY_UNSIGNED"},
      {J(R"({"policy_id":"signed","input":{"a":[1]}})"), "RUNNER_TASK_TRUST_ANCHOR_MISSING"},
      {Json::object({{"policy_id", id160}, {"input", 1}}), "RUNNER_TASK_TRUST_ANCHOR_MISSING"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.params), c.code) << (c.params ? text(*c.params).substr(0, 60) : "none");
  // None of the refusals above may leave a module folder behind.
  EXPECT_FALSE(std::filesystem::exists(d.dir.path / "wasm-modules"));
}

TEST(TaskRunner, StoreFailureHidesALaterFault) {
  TestDevice d;
  // Writes an entry first, so that the folder holds a store for the second instance to read.
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "x", J("1")));
  // Opens the same folder with a fixed key of its own; the test expects the read through it to
  // fail.
  store::EncryptedStore foreign(d.dir.path, store::testing::fixed_kek(0x01));
  // The request is also malformed, as it has an extra member and no input. Getting another code
  // than the one for that shows that the store is read before the request's shape is checked.
  Error e = run_runner_task(J(R"({"policy_id":"p","extra":1})"), &foreign);
  EXPECT_NE(e.code(), "RUNNER_TASK_REQUEST_INVALID");
  EXPECT_TRUE(is_wire_code(e.code())) << e.text;
  // The checks before the read touch no store at all.
  EXPECT_EQ(run_runner_task(J(R"({"policy_id":"p/q"})"), nullptr).text, "RUNNER_TASK_POLICY_ID_INVALID");
}

TEST(OutputSave, ThroughDispatch) {
  Harness h;
  const std::filesystem::path target = h.device.dir.path / "letter.pdf";
  // The chooser below captures this by reference, so the later steps change the dialog's answer by
  // assigning here: a path, nothing for a cancel, or a path that cannot be written.
  std::optional<std::filesystem::path> answer = target;
  std::vector<std::string> asked;
  // A coroutine lambda with reference captures is fine here, because h.answer runs each call to
  // its end while the locals still exist. The name and type are taken by value and so live in the
  // coroutine's own frame.
  h.device.ctx.choose_save_path = [&](std::string name, std::string mime)
      -> boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> {
    asked.push_back(name + "|" + mime);
    co_return answer;
  };
  auto payload = [](Json params) {
    return text(Json::object({{"command", "run:output/file/save"}, {"params", std::move(params)}}));
  };
  // The base64 text decodes to 11 bytes, the last two being 0x00 and 0xff, so the file comparison
  // shows that binary content is written unchanged. The accented name must reach the dialog as it
  // is.
  const Json good = Json::object(
      {{"file_name", "carta de recuperação.pdf"}, {"mime_type", "application/pdf"}, {"bytes_base64", "JVBERi0xLjcKAP8="},
       {"mode", "save_as"}});
  EXPECT_EQ(h.answer(payload(good)),
            R"({"ok":true,"command":"run:output/file/save","source":"native_resolver","data":null,"error":null})");
  EXPECT_EQ(store::testing::read_file(target), (Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', 0x00, 0xff}));
  EXPECT_EQ(asked, (std::vector<std::string>{"carta de recuperação.pdf|application/pdf"}));

  // Gives a copy of the good request with one member replaced, or removed when the value is the
  // discarded marker. Null could not serve as the marker, since it is an ordinary JSON value.
  auto with = [&](const char* member, Json v) {
    Json p = good;
    if (v.is_discarded()) p.erase(member);
    else p[member] = std::move(v);
    return p;
  };
  const Json gone(Json::value_t::discarded);
  // The base64 reader is strict: a blank inside the text and the "_" and "-" of the URL alphabet
  // are refused. File names that are dots or contain a slash are refused too, so a name cannot
  // point to another folder.
  const Json bad_params[] = {
      with("file_name", ""), with("file_name", "."), with("file_name", ".."), with("file_name", "a/b.pdf"),
      with("file_name", std::string(256, 'a')), with("file_name", std::string("a\x00b", 3)),
      with("file_name", "a\nb"), with("file_name", gone), with("mime_type", 5), with("bytes_base64", ""),
      with("bytes_base64", "JVB ERi0="), with("bytes_base64", "JVBERi0x_-cKAP8="), with("mode", "save"),
      with("mode", gone), Json::array({1, 2}),
  };
  // Forgets the dialog of the good request, so that the check after the loop sees only dialogs
  // opened by bad ones.
  asked.clear();
  for (const Json& p : bad_params)
    EXPECT_NE(h.answer(payload(p)).find("\"error\":\"OUTPUT_FILE_PARAMS_INVALID\""), std::string::npos) << text(p);
  EXPECT_TRUE(asked.empty());  // refused before any dialog

  // An empty answer means the user closed the dialog, which has its own code, apart from a failed
  // save.
  answer.reset();
  EXPECT_NE(h.answer(payload(good)).find("\"error\":\"USER_CANCELLED\""), std::string::npos);
  // The dialog succeeds but the folder does not exist, so the failure comes from writing the file.
  answer = h.device.dir.path / "no-such-folder" / "x.pdf";
  EXPECT_NE(h.answer(payload(good)).find("\"error\":\"OUTPUT_FILE_SAVE_FAILED\""), std::string::npos);
  // A host without a save dialog gives the same code as a failed write.
  h.device.ctx.choose_save_path = nullptr;
  EXPECT_NE(h.answer(payload(good)).find("\"error\":\"OUTPUT_FILE_SAVE_FAILED\""), std::string::npos);
  // The other commands of the route stay refused.
  EXPECT_NE(h.answer(R"({"command":"run:input/file-picker"})").find("NATIVE_ANDROID_RUNTIME_REQUIRED"), std::string::npos);
}

// The bound counts decoded bytes, not base64 characters: exactly the maximum is accepted and one
// byte more is refused. Only the request reader is called, so nothing of this size is written to
// disk.
TEST(OutputSave, SizeBound) {
  std::string max_b64 = base64_encode(Bytes(kOutputSaveMaxBytes, 0x41));
  Json p = Json::object({{"file_name", "a"}, {"mime_type", "x/y"}, {"bytes_base64", max_b64}, {"mode", "save_as"}});
  EXPECT_TRUE(read_output_save_request(p));
  p["bytes_base64"] = base64_encode(Bytes(kOutputSaveMaxBytes + 1, 0x41));
  EXPECT_FALSE(read_output_save_request(p));
}

}  // namespace
}  // namespace quorvel::intents
