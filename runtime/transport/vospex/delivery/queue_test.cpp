#include "runtime/transport/vospex/delivery/queue.hpp"

#include <gtest/gtest.h>

#include "runtime/transport/testing/run.hpp"

namespace quorvel::vospex {
namespace {

using namespace std::chrono_literals;

IntentRequestFrame request(const std::string& intent, const std::string& id = "intent_1") {
  IntentRequestFrame f;
  f.id = id;
  f.ts = 1;
  f.intent = intent;
  return f;
}

std::string response(const std::string& id, const std::string& extra = R"(,"intent":"get:x")") {
  return R"({"type":"intent.response","id":")" + id + R"(","ts":1,"ok":true)" + extra + "}";
}
std::string action(const std::string& id, const std::string& extra = "") {
  return R"({"type":"pending.action","id":")" + id + R"(","ts":1,"reason":"r")" + extra + "}";
}

class Queue : public ::testing::Test {
 protected:
  asio::io_context io_;  // outlives the queue, whose entries post to it
  std::shared_ptr<ManualDeadlineClock> clock_ = std::make_shared<ManualDeadlineClock>();
  DeliveryQueue q_{clock_};
  std::vector<std::string> seen_;
  FrameCallback cb_ = [this](const ServerFrame& f) { seen_.push_back(*write_canonical_json(f.json)); };

  std::optional<Reply> take(const std::shared_ptr<ReplyChannel>& ch) {
    auto got = testing::spawn(io_, ch->receive());
    testing::settle(io_);
    return got->has_value() ? std::move(**got) : std::nullopt;
  }
  Monotonic deadline(const std::string& id) {
    auto l = q_.lock();
    return DeliveryQueue::pending_deadline(*q_.find_pending_entry(id));
  }
};

TEST_F(Queue, InboundAnswersAndCorrelation) {
  auto ch = q_.enqueue_pending(request("get:x"), 0, 0, false, io_.get_executor());
  // Oversized and undecodable messages and answers for nobody are dropped silently.
  std::string big = response("intent_1", R"(,"intent":"get:x","data":")" + std::string(1'048'577, 'x') + "\"");
  q_.handle_inbound_text(big, cb_);
  q_.handle_inbound_text("{nope", cb_);
  q_.handle_inbound_text(response("intent_2"), cb_);
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(q_.is_request_pending("intent_1"));

  q_.handle_inbound_text(action("intent_1"), cb_);
  q_.handle_inbound_text(response("intent_1", ""), cb_);  // neither intent nor command: correlates
  auto r = take(ch);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->error.has_value());
  ASSERT_EQ(r->frames.size(), 2u);
  EXPECT_EQ(r->frames[1].kind(), ServerFrameKind::intent_response);
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_FALSE(q_.is_request_pending("intent_1"));

  // Exactly 1 MiB is read.
  auto ch2 = q_.enqueue_pending(request("get:x"), 0, 0, false, io_.get_executor());
  std::string head = R"({"type":"intent.response","id":"intent_1","ts":1,"ok":true,"data":")";
  std::string exact = head + std::string(1'048'576 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1'048'576u);
  q_.handle_inbound_text(exact, cb_);
  EXPECT_FALSE(take(ch2)->error.has_value());

  auto ch3 = q_.enqueue_pending(request("get:x"), 0, 0, false, io_.get_executor());
  q_.handle_inbound_text(response("intent_1", R"(,"command":"get:y")"), cb_);
  EXPECT_EQ(take(ch3)->error, ClientError::STREAM_RESPONSE_CORRELATION_INVALID);
}

TEST_F(Queue, PendingActionsFingerprintsAndExtensions) {
  auto ch = q_.enqueue_pending(request("get:x"), 0, 0, false, io_.get_executor());
  Monotonic start = clock_->now();
  q_.handle_inbound_text(action("intent_1", R"(,"details":1,"visual_hint":"a")"), cb_);
  q_.handle_inbound_text(action("intent_1", R"(,"details":2,"visual_hint":"b")"), cb_);  // same fingerprint
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(deadline("intent_1"), start + 60s);

  struct Ext {
    const char* retry;
    std::chrono::milliseconds expect;
  } exts[] = {{"0", 60s}, {"1500", 61'500ms}, {"240000", 300s}, {"999999", 300s}};
  int ts = 10;
  for (const auto& e : exts) {
    q_.handle_inbound_text(action("intent_1", std::string(R"(,"progress":)") + std::to_string(ts++) + R"(,"retry_after_ms":)" + e.retry), cb_);
    EXPECT_EQ(deadline("intent_1") - clock_->now(), e.expect) << e.retry;
  }
  clock_->advance(100s);
  q_.handle_inbound_text(action("intent_1", R"(,"retry_after_ms":240000)"), cb_);
  EXPECT_EQ(deadline("intent_1"), start + 300s);  // never past the hard deadline

  // 128 distinct notices in all still wait; the 129th settles.
  std::size_t have = seen_.size();
  for (int i = 0; have < 128; ++i, ++have) q_.handle_inbound_text(action("intent_1", R"(,"code":"C)" + std::to_string(i) + "\""), cb_);
  EXPECT_TRUE(q_.is_request_pending("intent_1"));
  q_.handle_inbound_text(action("intent_1", R"(,"code":"LAST")"), cb_);
  EXPECT_EQ(take(ch)->error, ClientError::STREAM_PENDING_FRAME_LIMIT);
  EXPECT_EQ(seen_.size(), 128u);
}

TEST_F(Queue, ReplayDeadlinesAndRules) {
  clock_->set_wall_ms(1'700'000'010'000);
  auto keyed = [](const std::string& intent, const std::string& id, std::optional<std::int64_t> ttl) {
    IntentRequestFrame f = request(intent, id);
    f.ts = 1'700'000'007'000;  // 3 s ago
    FrameMeta m;
    m.request_id = id;
    m.ttl_ms = ttl;
    f.meta = m;
    return f;
  };
  auto a = q_.enqueue_pending(keyed("get:x", "a", 5000), 0, 0, false, io_.get_executor());
  auto b = q_.enqueue_pending(keyed("get:x", "b", std::nullopt), 0, 0, false, io_.get_executor());
  auto c = q_.enqueue_pending(keyed("get:x", "c", 0), 0, 0, false, io_.get_executor());
  Monotonic now = clock_->now();
  q_.replay_pending_entry("a", 0, 0);
  q_.replay_pending_entry("b", 0, 0);
  q_.replay_pending_entry("c", 0, 0);
  EXPECT_EQ(deadline("a"), now + 2s);
  EXPECT_EQ(deadline("b"), now + 297s);
  EXPECT_EQ(deadline("c"), now + 297s);
  EXPECT_EQ(q_.replay_records().size(), 3u);
  clock_->advance(1s);
  q_.replay_pending_entry("a", 0, 0);  // a second replay keeps the first deadline
  EXPECT_EQ(deadline("a"), now + 2s);
  EXPECT_EQ(q_.replay_records().size(), 3u);
  // A replayed entry no longer takes notices, and an answer after its deadline expires it.
  q_.handle_inbound_text(action("a"), cb_);
  EXPECT_TRUE(seen_.empty());
  clock_->advance(1s);
  q_.handle_inbound_text(response("a"), cb_);
  EXPECT_EQ(take(a)->error, ClientError::STREAM_OFFLINE_EXPIRED);
  EXPECT_EQ(q_.replay_records().size(), 2u);

  struct Rule {
    IntentRequestFrame frame;
    std::uint64_t session, transport;
    ClientError code;
  } rules[] = {
      {keyed("get:x", "t", {}), 0, 1, ClientError::STREAM_CLIENT_CLOSED},
      {keyed("get:x", "s", {}), 1, 0, ClientError::STREAM_SESSION_INVALIDATED},
      {keyed("put:x", "m", {}), 0, 0, ClientError::STREAM_MUTATION_ACK_UNAVAILABLE},
      {keyed("auth.logout", "l", {}), 0, 0, ClientError::LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE},
      {keyed("session.restore", "r", {}), 0, 0, ClientError::STREAM_SESSION_RESTORE_ACK_UNAVAILABLE},
      {request("get:x", "k"), 0, 0, ClientError::STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED},
  };
  for (auto& r : rules) {
    auto ch = q_.enqueue_pending(r.frame, 0, 0, false, io_.get_executor());
    q_.replay_pending_entry(r.frame.id, r.session, r.transport);
    EXPECT_EQ(take(ch)->error, r.code) << r.frame.id;
  }
  auto old = keyed("get:x", "o", 1000);
  auto och = q_.enqueue_pending(old, 0, 0, false, io_.get_executor());
  q_.replay_pending_entry("o", 0, 0);
  EXPECT_EQ(take(och)->error, ClientError::STREAM_OFFLINE_EXPIRED);
}

TEST_F(Queue, ReplacedEntryClosesItsChannel) {
  auto first = q_.enqueue_pending(request("get:x"), 0, 0, false, io_.get_executor());
  auto second = q_.enqueue_pending(request("get:x"), 0, 0, false, io_.get_executor());
  auto got = testing::spawn(io_, first->receive());
  testing::settle(io_);
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(got->value().has_value());  // closed without a value
  EXPECT_TRUE(q_.is_request_pending("intent_1"));
}

TEST(AnswerBodies, DecodingAndCorrelation) {
  auto f = request("get:x", "intent_9");
  auto frame = response("intent_9");
  auto list = [&](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + frame;
    return s + "]";
  };
  EXPECT_EQ(decode_server_frames(frame)->size(), 1u);
  EXPECT_EQ(decode_server_frames(list(256))->size(), 256u);
  EXPECT_EQ(decode_server_frames(list(257)).error().text, "STREAM_RESPONSE_TOO_LARGE");
  EXPECT_EQ(decode_server_frames("").error().text, "STREAM_RESPONSE_FRAME_INVALID");
  EXPECT_EQ(decode_server_frames("[1]").error().text, "STREAM_RESPONSE_FRAME_INVALID");
  EXPECT_EQ(decode_server_frames("[]")->size(), 0u);

  struct Case {
    std::string body;
    std::string intent;
    const char* code;
  } cases[] = {
      {frame, "get:x", nullptr},
      {response("intent_8"), "get:x", "STREAM_RESPONSE_CORRELATION_INVALID"},
      {response("intent_9", R"(,"intent":"get:x","command":"get:z")"), "get:x", "STREAM_RESPONSE_CORRELATION_INVALID"},
      {"[]", "get:x", "STREAM_SAFE_RETRY_UNAVAILABLE"},
      {"[" + action("intent_9") + "]", "get:x", "STREAM_SAFE_RETRY_UNAVAILABLE"},
      {"[" + action("intent_9") + "]", "put:x", "STREAM_MUTATION_ACK_UNAVAILABLE"},
      {"[]", "auth.logout", "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE"},
      {"[]", "session.restore", "STREAM_SAFE_RETRY_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    auto req = request(c.intent, "intent_9");
    if (c.intent != "get:x") req.intent = c.intent;
    auto frames = decode_server_frames(c.body);
    ASSERT_TRUE(frames.ok()) << c.body;
    auto r = check_answer_correlation(req, *frames);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.code ? c.code : "") << c.body << " " << c.intent;
  }
}

TEST(OperationClasses, Table) {
  EXPECT_EQ(operation_class("auth.logout"), OperationClass::logout);
  EXPECT_EQ(operation_class("auth.logout.x"), OperationClass::logout);
  EXPECT_EQ(operation_class("session.restore"), OperationClass::read_only);
  EXPECT_EQ(operation_class("head:x"), OperationClass::read_only);
  EXPECT_EQ(operation_class("auth.refresh"), OperationClass::mutation);
  EXPECT_TRUE(is_session_restore("session.restore"));
  EXPECT_FALSE(is_session_restore("session.restore "));
  auto f = request("get:x", "intent_5");
  EXPECT_FALSE(idempotency_key(f).has_value());
  f.meta = FrameMeta{};
  f.meta->request_id = "intent_5";
  EXPECT_EQ(idempotency_key(f), "intent_5");
  f.meta->request_id = "row_7";
  EXPECT_FALSE(idempotency_key(f).has_value());
}

TEST(Fingerprint, SevenElementArray) {
  PendingActionFrame p;
  p.id = "a";
  p.ts = 5;
  p.reason = "r";
  p.progress = 0.5;
  EXPECT_EQ(pending_action_fingerprint(p), R"(["a",5,"","","r",null,0.5])");
}

}  // namespace
}  // namespace quorvel::vospex
