/*
 * Checks endpoint normalisation, the session guard functions and the ways a request can travel.
 * The Dispatch fixture joins a TransportClient to a FakeTransport, whose responder or datagram
 * hook plays the service, and to a manual clock, so deadlines pass only when a test advances it.
 * HTTP sends are expected to fail, which brings out the codes that follow such a failure. A test
 * either runs a request to its end with submit, or spawns it and then alternates settle and clock
 * steps.
 */
#include "runtime/transport/vospex/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/transport/testing/fake_transport.hpp"
#include "runtime/transport/testing/run.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::vospex {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::prefixed;
using testing::run;
using testing::settle;
using testing::spawn;

TEST(Endpoint, Normalisation) {
  struct Case {
    const char* in;
    const char* out;  // normalised text or the error code
  } cases[] = {
      {"   \t", "https://127.0.0.1:8443"},
      {"https://Stream.Quorvel.TEST:443/", "https://stream.quorvel.test"},
      {"HTTPS://h///", "https://h"},
      {"https://h/", "https://h"},
      {"https://h/a/../b/./c/", "https://h/b/c"},
      {"http://h:80/x", "http://h/x"},
      {"https://h:8443", "https://h:8443"},
      {"https://@h/p", "https://h/p"},
      {"https://h:/", "https://h"},
      {"https://[::1]:443/", "https://[::1]"},
      {"https://h/%7Efoo", "https://h/%7Efoo"},
      {"https://h:0443/", "https://h"},
      {"  https://h/  ", "https://h"},
      {"not a url", "INVALID_STREAM_ENDPOINT"},
      {"https://", "INVALID_STREAM_ENDPOINT"},
      {"https://h:99999/", "INVALID_STREAM_ENDPOINT"},
      {"https://h\xc3\xa9/", "INVALID_STREAM_ENDPOINT"},
      {"ftp://h/", "INVALID_STREAM_ENDPOINT_SCHEME"},
      {"https://user@h/", "INVALID_STREAM_ENDPOINT_CREDENTIALS"},
      {"https://user:pw@h/", "INVALID_STREAM_ENDPOINT_CREDENTIALS"},
      {"https://:pw@h/", "INVALID_STREAM_ENDPOINT_COMPONENTS"},
      {"https://h/?", "INVALID_STREAM_ENDPOINT_COMPONENTS"},
      {"https://h/#", "INVALID_STREAM_ENDPOINT_COMPONENTS"},
      {"https://h/?a=1", "INVALID_STREAM_ENDPOINT_COMPONENTS"},
      {"ftp://user@h/?q", "INVALID_STREAM_ENDPOINT_SCHEME"},
  };
  for (const auto& c : cases) {
    auto r = normalize_base_url(c.in);
    // One comparison serves both kinds of row, since a failed result puts its code text in the
    // place of the address.
    EXPECT_EQ(r.ok() ? *r : r.error().text, c.out) << c.in;
  }
}

TEST(Endpoint, OnlyTheBuiltInAddressBuildsAClient) {
  auto ok = TransportClient::create(builtin_stream_endpoint());
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  // The endpoint text ends in a slash, which normalising removes from the base URL.
  EXPECT_EQ((*ok)->base_url(), "https://" + std::string(builtin_stream_host()));
  EXPECT_EQ((*ok)->connection_state(), 0);
  EXPECT_FALSE((*ok)->ready());
  // Most rows are built from the real host, so that path, port or scheme is the one thing wrong
  // with them. The two blank rows show that create does not fall back to the development address.
  std::string host(builtin_stream_host());
  struct Case {
    std::string in;
    const char* code;
  } cases[] = {
      {"", "INVALID_STREAM_ENDPOINT"},
      {"https://" + host + "/v1", "INVALID_PRODUCTION_STREAM_ENDPOINT"},
      {"https://" + host + ":8443/", "INVALID_PRODUCTION_STREAM_ENDPOINT"},
      {"http://" + host + "/", "INVALID_PRODUCTION_STREAM_ENDPOINT"},
      {"https://elsewhere.example/", "INVALID_PRODUCTION_STREAM_ENDPOINT"},
      {"   ", "INVALID_STREAM_ENDPOINT"},
      {"ftp://" + host, "INVALID_STREAM_ENDPOINT_SCHEME"},
  };
  for (const auto& c : cases) {
    auto r = TransportClient::create(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text, c.code) << c.in;
  }
  // Scheme case, default port and surplus slashes all disappear before the comparison.
  EXPECT_TRUE(TransportClient::create("HTTPS://" + host + ":443///").ok());
}

TEST(Guard, OperationNamesTokensAndSessionFields) {
  // A longer name counts as a logout only after a dot, so "auth.logoutx" does not.
  EXPECT_TRUE(is_logout_operation("auth.logout"));
  EXPECT_TRUE(is_logout_operation("auth.logout.everywhere"));
  EXPECT_FALSE(is_logout_operation("auth.logoutx"));
  EXPECT_FALSE(is_logout_operation("auth.logout "));
  EXPECT_TRUE(is_auth_operation("auth.recover_letter"));
  // Refreshing issues a session without being an auth operation, so submit_request refuses it
  // while the session is blocked.
  EXPECT_FALSE(is_auth_operation("auth.refresh"));
  EXPECT_TRUE(is_session_issuing_operation("auth.refresh"));
  EXPECT_FALSE(is_session_issuing_operation("Auth.refresh"));

  // 4096 characters is the longest accepted token; the list below starts one above it.
  EXPECT_TRUE(is_clean_token(std::string(4096, 't')));
  // The last sample holds U+0085, a control character, as two bytes. Its literal is split because
  // "b" is a hex digit and would otherwise be read as part of the escape.
  for (std::string bad : {std::string(4097, 't'), std::string(), std::string(" t"), std::string("a\tb"),
                          std::string("a\xc2\x85" "b")})
    EXPECT_FALSE(is_clean_token(bad));

  auto o = *parse_json(R"({"id":"s1","device_id":"d","restore_token":"r","crypto_session":"c"})");
  // "id" stands in for "session_id" only when the second argument is true.
  EXPECT_FALSE(read_session_fields(o, false).has_value());
  ASSERT_TRUE(read_session_fields(o, true).has_value());
  EXPECT_EQ(read_session_fields(o, true)->session_id, "s1");
  // A session_id that is not a string is passed over in favour of "id".
  auto numeric = *parse_json(R"({"session_id":5,"id":"s2","device_id":"d","restore_token":"r","crypto_session":"c"})");
  EXPECT_EQ(read_session_fields(numeric, true)->session_id, "s2");
  // The space before "d" is enough to refuse the whole set of fields.
  auto blank = *parse_json(R"({"session_id":"s","device_id":" d","restore_token":"r","crypto_session":"c"})");
  EXPECT_FALSE(read_session_fields(blank, true).has_value());
}

// --- dispatch through an in-process transport ----------------------------------

IntentRequestFrame request(std::string intent, bool keyed = true) {
  IntentRequestFrame f;
  f.id = new_prefixed_id("intent");
  f.ts = 1'700'000'000'000;
  f.intent = intent;
  // Command and intent must agree, or submit_request refuses the frame.
  f.command = intent;
  f.payload = Json::object();
  FrameMeta m;
  // The request id serves as idempotency key only when it equals the frame id; without it a read
  // cannot be replayed.
  if (keyed) m.request_id = f.id;
  m.trace_id = new_prefixed_id("trace");
  f.meta = m;
  return f;
}

std::string response_json(const IntentRequestFrame& f, const std::string& extra = "") {
  // `extra` goes in just before the closing brace, so it must begin with a comma. Nothing is
  // escaped, so id and intent must not contain quotes or backslashes.
  return R"({"type":"intent.response","id":")" + f.id + R"(","ts":1,"ok":true,"intent":")" + f.intent + "\"" + extra + "}";
}
std::string action_json(const std::string& id, const std::string& extra = "") {
  return R"({"type":"pending.action","id":")" + id + R"(","ts":1,"reason":"working")" + extra + "}";
}

// The service's key pair: the client seals requests to `ek`, and the responders open them with
// `dk`.
struct Service {
  Bytes ek;
  SecretBytes dk;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // HTTP ways reach a loopback address where nothing listens.
    setenv("QUORVEL_TEST_RESOLVE", ("stream.quorvel.test:443:" + quorvel::testing::test_address("127.0.0.254")).c_str(), 1);
    // The test and the client share this clock; advancing it is what makes a deadline pass.
    clock_ = std::make_shared<ManualDeadlineClock>();
    client_ = *TransportClient::create(builtin_stream_endpoint(), ClientOptions{clock_, {}});
    // The fixed seed gives the same key pair on every run.
    auto kp = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, Bytes(64, 7));
    service_ = {kp->encapsulation_key, std::move(kp->decapsulation_key)};
    // Not attached here, so that each test picks the moment and some can start in state 0 with an
    // empty slot.
    transport_ = std::make_shared<FakeTransport>();
  }

  // Without this call the client has no keys and dispatch skips the kes stream.
  void with_keys() { client_->set_kes_keys(*kestrum::make_kes_key_set(service_.ek)); }

  // The service side of a kes exchange: opens the request, answers the given
  // payloads sealed to the key the request names (or plain).
  testing::FakeFrameStream::Responder kes_service(std::vector<std::string> answers, bool sealed = true,
                                       std::function<void(const IntentRequestFrame&)> seen = {}) {
    // The answers are captured by value because the responder runs long after kes_service has
    // returned.
    return [this, answers, sealed, seen](const std::vector<Bytes>& msgs) {
      kestrum::FrameAssembler a;
      std::optional<kestrum::OpenedFrame> req;
      for (const auto& m : msgs) {
        auto got = a.receive_part(m, service_.dk.view());
        EXPECT_TRUE(got.ok());
        // A request may span several messages; `req` is filled when the part that completes it
        // arrives.
        if (got.ok() && *got) req = std::move(**got);
      }
      EXPECT_TRUE(req.has_value());
      auto frame = decode_intent_request_frame(as_text(req->payload));
      EXPECT_TRUE(frame.ok());
      if (seen) seen(*frame);
      std::vector<Bytes> out;
      for (const auto& text : answers) {
        // A plain answer skips the sealing and gets just the length prefix.
        if (!sealed) {
          out.push_back(to_bytes(text));
          continue;
        }
        // The key comes from the request itself, so the client can open the answer only if it sent
        // a key that matches its own decryptor.
        auto key = hex_decode(*frame->meta->kem_public_key, HexCase::either);
        auto msgs2 = kestrum::seal_kestrum_frame(as_bytes(text), "stream", random_bytes(16), 2, 32768, *key);
        for (auto& m : *msgs2) out.emplace_back(m.begin(), m.end());
      }
      return prefixed(out);
    };
  }

  // Fits only requests that finish without the clock moving; one that has to wait for a deadline
  // must be spawned.
  Result<FrameList> submit(IntentRequestFrame f) { return run(io_, client_->submit_request(std::move(f))); }

  asio::io_context io_;
  std::shared_ptr<ManualDeadlineClock> clock_;
  std::shared_ptr<TransportClient> client_;
  Service service_;
  std::shared_ptr<FakeTransport> transport_;
};

// The service sends four frames, with the response third.
TEST_F(Dispatch, KesExchangeSealedAnswerInArrivalOrder) {
  with_keys();
  client_->attach_transport(transport_);
  EXPECT_EQ(client_->connection_state(), 2);
  auto f = request("get:vault/keyring");
  std::optional<std::string> sent_key;
  transport_->responder = kes_service(
      {action_json(f.id), action_json(f.id, R"(,"progress":0.5)"), response_json(f), action_json(f.id)}, true,
      [&](const IntentRequestFrame& r) { sent_key = r.meta->kem_public_key; });
  auto r = submit(f);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Three, not four: reading stops at the response, so the notice after it never reaches the
  // caller.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].kind(), ServerFrameKind::pending_action);
  EXPECT_EQ((*r)[2].kind(), ServerFrameKind::intent_response);
  EXPECT_EQ(sent_key, client_->kes_keys()->client_public_key_hex);
  EXPECT_TRUE(transport_->datagrams.empty());

  // A key already in the request is kept.
  auto g = request("get:x");
  g.meta->kem_public_key = "00ff";
  std::optional<std::string> kept;
  // "00ff" is no usable ML-KEM key, so kes_service could not seal to it; this responder just
  // records the key and answers in plain text.
  transport_->responder = [&, g](const std::vector<Bytes>& msgs) {
    kestrum::FrameAssembler a;
    for (const auto& m : msgs) {
      auto got = a.receive_part(m, service_.dk.view());
      if (got.ok() && *got) kept = decode_intent_request_frame(as_text((*got)->payload))->meta->kem_public_key;
    }
    return prefixed({to_bytes(response_json(g))});  // plain answer
  };
  auto r2 = submit(g);
  ASSERT_TRUE(r2.ok()) << r2.error().text;
  EXPECT_EQ(kept, "00ff");
}

TEST_F(Dispatch, KesAnswerRefusals) {
  with_keys();
  client_->attach_transport(transport_);
  auto f = request("get:vault/keyring");
  // Pads a valid notice to a chosen size, for the case on the total limit.
  auto big = [&](std::size_t size) {
    std::string s = action_json(f.id, R"(,"details":")" + std::string(size, 'x') + "\"");
    return s;
  };
  struct Case {
    const char* name;
    // Returns raw stream bytes, prefix included, so that a row can break the framing itself.
    std::function<Bytes()> answer;
    const char* code;
  } cases[] = {
      {"length 0", [] { return Bytes{0, 0, 0, 0}; }, "STREAM_FRAME_INVALID"},
      {"length over 1 MiB", [] { return Bytes{0, 0x10, 0, 1}; }, "STREAM_FRAME_INVALID"},
      {"short prefix", [] { return Bytes{0, 0}; }, "STREAM_TRANSPORT_FAILED"},
      {"ends inside a message", [] { return Bytes{0, 0, 0, 9, '{'}; }, "STREAM_TRANSPORT_FAILED"},
      {"not JSON", [] { return prefixed({to_bytes("nope")}); }, "STREAM_RESPONSE_FRAME_INVALID"},
      {"not a frame", [] { return prefixed({to_bytes(R"({"type":"intent.response"})")}); }, "STREAM_RESPONSE_FRAME_INVALID"},
      {"another request's answer", [&] {
         // Same intent but a fresh id, so only the id can give the mismatch away; the next row
         // keeps the id and changes the intent.
         auto other = request("get:vault/keyring");
         return prefixed({to_bytes(response_json(other))});
       }, "STREAM_RESPONSE_CORRELATION_INVALID"},
      {"another operation", [&] {
         auto other = f;
         other.intent = "get:other";
         return prefixed({to_bytes(response_json(other))});
       }, "STREAM_RESPONSE_CORRELATION_INVALID"},
      {"more than 4 MiB in all", [&] {
         std::vector<Bytes> msgs;
         // Each message stays under the 1 MiB limit for one message. Four of them fit into
         // 4,194,304 bytes and the fifth crosses it, so the response at the end is never read.
         for (int i = 0; i < 5; ++i) msgs.push_back(to_bytes(big(1'048'576 - 120 - static_cast<std::size_t>(i))));
         msgs.push_back(to_bytes(response_json(f)));
         return prefixed(msgs);
       }, "STREAM_RESPONSE_TOO_LARGE"},
      {"4097 messages", [&] {
         // The notices are short, so the message count is reached long before the byte limit.
         std::vector<Bytes> msgs(4097, to_bytes(action_json(f.id)));
         return prefixed(msgs);
       }, "STREAM_RESPONSE_FRAME_LIMIT"},
  };
  for (const auto& c : cases) {
    transport_->responder = [&](const std::vector<Bytes>&) { return c.answer(); };
    // The same frame can be sent in each round because its id is released when the previous call
    // ends.
    auto r = submit(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.code) << c.name;
  }

  // Exactly 1 MiB in one message is read.
  transport_->responder = [&](const std::vector<Bytes>&) {
    std::string exact = R"({"type":"pending.action","id":")" + f.id + R"(","ts":1,"reason":"working","details":")";
    // Subtracts the text written so far and the two closing characters, which makes the message
    // exactly 1,048,576 bytes long.
    exact += std::string(1'048'576 - exact.size() - 2, 'y') + "\"}";
    return prefixed({to_bytes(exact), to_bytes(response_json(f))});
  };
  auto r = submit(f);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size(), 2u);

  // A corrupted tag in a sealed answer.
  transport_->responder = [&](const std::vector<Bytes>& msgs) {
    auto inner = kes_service({response_json(f)})(msgs);
    // Flips one bit in the last byte: the length prefixes stay right, so the framing passes and
    // opening the message fails.
    inner.back() ^= 0x01;
    return inner;
  };
  auto bad = submit(f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "STREAM_FRAME_INVALID");
}

TEST_F(Dispatch, KesStallTimesOutOnTheQueueDeadline) {
  with_keys();
  client_->attach_transport(transport_);
  auto f = request("get:slow");
  // The stream stays open after its last answer, so only the deadline can end the exchange.
  transport_->configure_stream = [](testing::FakeFrameStream& s) { s.hang_at_end = true; };
  // 100 s from the notice plus the usual 60 s puts the deadline at 160 s.
  transport_->responder = kes_service({action_json(f.id, R"(,"retry_after_ms":100000)")});
  auto out = spawn(io_, client_->submit_request(f));
  // Lets the exchange read the notice while the clock still stands at its start; after an advance
  // the new deadline would be counted from a later time.
  settle(io_);
  clock_->advance(60s);
  settle(io_);
  EXPECT_FALSE(out->has_value());  // the notice moved the deadline to 160 s
  // 60 + 99 = 159 s, one second short of the deadline.
  clock_->advance(99s);
  settle(io_);
  EXPECT_FALSE(out->has_value());
  clock_->advance(1s);
  settle(io_);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->error().text, "STREAM_REQUEST_TIMEOUT");

  // With no notice the plain wait of 60 s applies, counted from the start of this second request
  // and not from the first one.
  transport_->responder = kes_service({});
  auto plain = spawn(io_, client_->submit_request(request("get:slow")));
  settle(io_);
  clock_->advance(59s);
  settle(io_);
  EXPECT_FALSE(plain->has_value());
  clock_->advance(1s);
  settle(io_);
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ((*plain)->error().text, "STREAM_REQUEST_TIMEOUT");
}

TEST_F(Dispatch, ChoosingTheWay) {
  client_->attach_transport(transport_);
  // No key set: datagram, answered through the queue.
  auto f = request("get:a");
  // Both frames arrive while the datagram is still being sent. They are not lost, because the
  // queue entry is made before the send.
  transport_->on_datagram = [&](const IntentRequestFrame& sent) {
    client_->handle_inbound_text(action_json(sent.id));
    client_->handle_inbound_text(response_json(sent));
  };
  auto r = submit(f);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(transport_->datagrams.size(), 1u);

  // Stream refused as unavailable: falls back to the datagram.
  with_keys();
  // The keys are set, but a stream that is merely unavailable lets dispatch go on to the datagram.
  transport_->open_error = "STREAM_TRANSPORT_UNAVAILABLE";
  EXPECT_TRUE(submit(request("get:b")).ok());
  EXPECT_EQ(transport_->datagrams.size(), 2u);

  // Any other refusal ends the dispatch.
  transport_->open_error = "STREAM_TRANSPORT_DOWN";
  EXPECT_EQ(submit(request("get:c")).error().text, "STREAM_TRANSPORT_DOWN");
  EXPECT_EQ(transport_->datagrams.size(), 2u);

  // Too large for a datagram: HTTP way B, whose failure is named by class.
  transport_->open_error = "STREAM_TRANSPORT_UNAVAILABLE";
  // No encoded frame fits into 10 bytes, so each request below goes to HTTP. As that fails too,
  // the operation's class picks the code.
  transport_->room = 10;
  EXPECT_EQ(submit(request("put:x")).error().text, "STREAM_MUTATION_ACK_UNAVAILABLE");
  EXPECT_EQ(submit(request("get:x")).error().text, "STREAM_SAFE_RETRY_UNAVAILABLE");
  EXPECT_EQ(submit(request("session.restore")).error().text, "STREAM_SESSION_RESTORE_ACK_UNAVAILABLE");
  EXPECT_EQ(submit(request("auth.logout")).error().text, "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE");
}

TEST_F(Dispatch, DatagramWaitsFailuresAndDeadlines) {
  client_->attach_transport(transport_);
  // A send failure loses the transport; the loss sweep settles the entry first
  // (a replayed read has nothing left to come back on).
  transport_->send_error = "STREAM_TRANSPORT_DOWN";
  // The keyed read survives the sweep as a replay entry, but the slot is empty by then, so it
  // expires at once.
  EXPECT_EQ(submit(request("get:a")).error().text, "STREAM_OFFLINE_EXPIRED");
  // The failed send emptied the slot, so the transport has to go back in before the next request.
  client_->attach_transport(transport_);
  EXPECT_EQ(submit(request("put:a")).error().text, "STREAM_MUTATION_ACK_UNAVAILABLE");
  EXPECT_EQ(client_->connection_state(), 3);
  EXPECT_EQ(client_->transport(), nullptr);

  client_->attach_transport(transport_);
  transport_->send_error.reset();
  // With the hook gone nothing answers the datagram, and the request stays pending.
  transport_->on_datagram = nullptr;
  auto f = request("get:slow");
  auto out = spawn(io_, client_->submit_request(f));
  settle(io_);
  clock_->advance(30s);
  client_->handle_inbound_text(action_json(f.id, R"(,"retry_after_ms":120000)"));  // deadline: 30 + 180 s
  settle(io_);
  // Now at 70 s, past the first deadline of 60 s.
  clock_->advance(40s);
  settle(io_);
  EXPECT_FALSE(out->has_value());  // re-armed instead of settled
  // The id is in flight meanwhile.
  EXPECT_EQ(submit(f).error().text, "STREAM_REQUEST_ID_IN_FLIGHT");
  // 70 + 140 = 210 s, exactly the moved deadline.
  clock_->advance(140s);
  settle(io_);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->error().text, "STREAM_REQUEST_TIMEOUT");
  // A timeout removes the entry as well as answering it.
  EXPECT_EQ(client_->queue().size(), 0u);
}

TEST_F(Dispatch, TransportLossSettlesByClass) {
  client_->attach_transport(transport_);
  std::vector<std::pair<IntentRequestFrame, const char*>> cases = {
      {request("get:keyed"), "STREAM_OFFLINE_EXPIRED"},
      {request("get:unkeyed", false), "STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED"},
      {request("put:x"), "STREAM_MUTATION_ACK_UNAVAILABLE"},
      {request("session.restore"), "STREAM_SESSION_RESTORE_ACK_UNAVAILABLE"},
      {request("auth.logout"), "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE"},
  };
  // Even an unkeyed request carries a trace id; dropping the whole meta covers a frame that has
  // none.
  cases[1].first.meta.reset();
  std::vector<std::shared_ptr<std::optional<Result<FrameList>>>> outs;
  for (auto& [f, code] : cases) outs.push_back(spawn(io_, client_->submit_request(f)));
  settle(io_);
  // All five wait in the queue together, so a single loss has to settle each by its own class.
  EXPECT_EQ(client_->queue().size(), cases.size());
  client_->reset_after_loss();
  settle(io_);
  EXPECT_EQ(client_->connection_state(), 3);
  EXPECT_FALSE(client_->ready());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(outs[i]->has_value()) << i;
    EXPECT_EQ((*outs[i])->error().text, cases[i].second) << cases[i].first.intent;
  }
  // With no new transport attached, the entry kept for replay is settled as well.
  EXPECT_TRUE(client_->queue().replay_records().empty());
}

TEST_F(Dispatch, HttpWayAWithoutTransport) {
  // State 0: the HTTP code itself.
  EXPECT_EQ(submit(request("get:a")).error().text, "STREAM_FETCH_FAILED");
  // State 3: the offline replay decides.
  client_->set_connection_state(3);
  EXPECT_EQ(submit(request("get:a")).error().text, "STREAM_OFFLINE_EXPIRED");
  auto unkeyed = request("get:a");
  // A request id that differs from the frame id does not count as an idempotency key.
  unkeyed.meta->request_id = "other";
  EXPECT_EQ(submit(unkeyed).error().text, "STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED");
  EXPECT_EQ(submit(request("put:a")).error().text, "STREAM_MUTATION_ACK_UNAVAILABLE");
  EXPECT_EQ(submit(request("auth.logout.all")).error().text, "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE");
  // Neither the refusals nor the expired replay leave an entry behind.
  EXPECT_EQ(client_->queue().size(), 0u);
}

TEST_F(Dispatch, WithoutAnOpenRealtimeTransport) {
  EXPECT_FALSE(client_->ready());
  EXPECT_EQ(run(io_, client_->send_realtime(request("get:a"))).error().text, "STREAM_TRANSPORT_UNAVAILABLE");
  // A send without a transport reports its error but does not count as a loss, so the state stays
  // 0.
  EXPECT_EQ(client_->connection_state(), 0);
  // Attaching sets state 2 even for a closed transport, so the failed HTTP send returns its own
  // code and no offline replay is tried.
  transport_->open = false;
  client_->attach_transport(transport_);
  EXPECT_FALSE(client_->ready());  // a closed session is not used: the request goes by HTTP
  EXPECT_EQ(submit(request("get:a")).error().text, "STREAM_FETCH_FAILED");
  EXPECT_TRUE(transport_->datagrams.empty());
}

TEST_F(Dispatch, FrameChecksBeforeAnyNetwork) {
  client_->attach_transport(transport_);
  auto f = request("get:a");
  // The command differs from the intent in letter case alone, which is enough for a refusal.
  f.command = "GET:a";
  EXPECT_EQ(submit(f).error().text, "STREAM_FRAME_INVALID");
  auto blank = request(" ");
  EXPECT_EQ(submit(blank).error().text, "STREAM_FRAME_INVALID");
  auto deep = request("get:a");
  // The 127 levels parse on their own; the frame's object around them adds one more, and that
  // total is refused.
  std::string nested(127, '[');
  nested += std::string(127, ']');
  deep.payload = *parse_json(nested);  // 127 levels inside the frame's own object
  EXPECT_EQ(submit(deep).error().text, "STREAM_FRAME_INVALID");
  // An open transport was attached throughout, so empty records show that the refusals came before
  // any send.
  EXPECT_TRUE(transport_->datagrams.empty());
  EXPECT_TRUE(transport_->streams.empty());
}

}  // namespace
}  // namespace quorvel::vospex
