// Writes a runtime store through the outbox for an independent reader, one JSON
// line at a time over stdin/stdout.
//
//   outbox_store_tool <data folder>
//   in:  {"now": ms, "advance_ms": n, "seed": {key: value}, "commands": [{"command", "params"}],
//         "drains": n (1), "drain_gap_ms": ms between drains (5000)}
//   out: {"receipt": ...} or {"enqueue_error": text} per command, then the drain:
//        {"send": {command, params, outbox_id, request_id, optimistic}} per row, each
//        answered on stdin by {"frames": [...]} or {"error": code}; then
//        {"drain": {"all_delivered", "frames", "now"}} per drain, and {"key": master key hex}.
//   Afterwards, per request line: {"open": [hex, ...]} -> {"opened": [indices that opened]};
//        {"read": true} -> {"read": "ok"} or {"read_error": text} (reads every table).
// The store key is a throwaway test key; printing it is the point of the tool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <string>

#include "common/core/encoding.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace {

using namespace quorvel;
namespace asio = boost::asio;

void emit(const Json& line) {
  auto text = write_ordered_json(line);
  std::cout << (text ? *text : std::string("{\"tool_error\":\"unwritable line\"}")) << std::endl;
}

std::optional<Json> next_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  auto v = parse_json(line);
  if (!v) return std::nullopt;
  return *v;
}

class StdioService final : public outbox::OutboxSender {
 public:
  asio::awaitable<Result<outbox::CommandExchange>> send_stream_command(std::string command, Json params,
                                                                       outbox::OutboxCorrelation correlation,
                                                                       bool optimistic) override {
    emit({{"send",
           {{"command", command},
            {"params", params},
            {"outbox_id", correlation.outbox_id},
            {"request_id", correlation.request_id},
            {"optimistic", optimistic}}}});
    auto reply = next_line();
    if (!reply || !reply->is_object()) co_return fail("STREAM_FETCH_FAILED");
    if (reply->contains("error")) co_return fail((*reply)["error"].get<std::string>());
    outbox::CommandExchange ex;
    for (const auto& f : (*reply)["frames"]) {
      ex.frames.push_back(f);
      if (ex.answer.is_null() && f.is_object() && f.value("type", "") == "intent.response") ex.answer = f;
    }
    if (ex.answer.is_null()) co_return fail("STREAM_RESPONSE_NOT_CORRELATED");
    co_return ex;
  }
};

Result<void> read_everything(const store::EncryptedStore& store) {
  auto rows = store::run_store_operation(store, [](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    auto st = store::Statement::prepare(c, "SELECT " + std::string(outbox::kPendingColumns) + " FROM pending_intents");
    if (!st) return std::move(st).error();
    auto all = outbox::collect_pending_intents(*st, "ROWS: ");
    if (!all) return std::move(all).error();
    for (const auto& row : *all)
      if (auto p = decrypt_row_blob(mk.view(), row.encrypted_payload); !p) return std::move(p).error();
    auto ls = store::Statement::prepare(c, "SELECT encrypted_value FROM local_state");
    if (!ls) return std::move(ls).error();
    for (;;) {
      auto step = ls->step();
      if (!step) return std::move(step).error();
      if (!*step) break;
      if (auto v = decrypt_row_blob(mk.view(), ls->column_blob(0)); !v) return std::move(v).error();
    }
    return {};
  });
  if (!rows) return rows;
  auto events = outbox::load_reconciliation_events(store);
  if (!events) return std::move(events).error();
  return {};
}

int run(const std::filesystem::path& folder) {
  auto scenario = next_line();
  if (!scenario) {
    std::cerr << "no scenario\n";
    return 2;
  }
  ManualClock clock((*scenario)["now"].get<std::int64_t>());
  const auto step = std::chrono::milliseconds(scenario->value("advance_ms", 1));
  store::EncryptedStore store(folder, store::testing::fixed_kek(0x33), nullptr, &clock);
  for (const auto& [key, value] : (*scenario)["seed"].items()) {
    if (auto r = store::store_local_state(store, key, value); !r) {
      std::cerr << "seed: " << r.error().text << "\n";
      return 1;
    }
  }
  StdioService service;
  outbox::OutboxRuntime rt(store, service);
  for (const auto& c : (*scenario)["commands"]) {
    auto receipt = outbox::enqueue_outbox_command(rt, c["command"].get<std::string>(), c["params"]);
    emit(receipt ? Json{{"receipt", *receipt}} : Json{{"enqueue_error", receipt.error().text}});
    clock.advance(step);
  }
  const int drains = scenario->value("drains", 1);
  for (int i = 0; i < drains; ++i) {
    if (i > 0) clock.advance(std::chrono::milliseconds(scenario->value("drain_gap_ms", 5000)));
    asio::io_context io;
    auto f = asio::co_spawn(io, outbox::drain_outbox(rt), asio::use_future);
    io.run();
    auto outcome = f.get();
    emit({{"drain", {{"all_delivered", outcome.all_delivered}, {"frames", outcome.frames}, {"now", clock.now_ms()}}}});
  }

  SecretBytes key;
  auto k = store::run_store_operation(store, [&](store::Connection&, const SecretBytes& mk) -> Result<void> {
    key = SecretBytes(mk.view());
    return {};
  });
  if (!k) {
    std::cerr << "key: " << k.error().text << "\n";
    return 1;
  }
  emit({{"key", hex_encode(key)}});

  while (auto request = next_line()) {
    if (request->contains("open")) {
      Json opened = Json::array();
      std::size_t i = 0;
      for (const auto& h : (*request)["open"]) {
        auto blob = hex_decode(h.get<std::string>());
        if (blob && open_blob(key.view(), *blob, kRowBlobCodes)) opened.push_back(i);
        ++i;
      }
      emit({{"opened", opened}});
    } else if (request->contains("read")) {
      auto r = read_everything(store);
      emit(r ? Json{{"read", "ok"}} : Json{{"read_error", r.error().text}});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: outbox_store_tool <data folder>\n";
    return 2;
  }
  return run(argv[1]);
}
