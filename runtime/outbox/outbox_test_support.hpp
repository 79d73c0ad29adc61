#pragma once
// A store in a temporary folder with a hand-moved clock, and small readers of
// what the outbox left in it.
#include <gtest/gtest.h>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::outbox::testing {

struct TestStore {
  store::testing::TempDir dir;
  ManualClock clock{1'000'000};
  store::EncryptedStore store{dir.path, store::testing::fixed_kek(0x21), nullptr, &clock};

  template <class F>
  auto with(F&& f) {
    return store::run_store_operation(store, std::forward<F>(f));
  }
  std::int64_t scalar(const std::string& sql) {
    auto r = with([&](store::Connection& c, const SecretBytes&) -> Result<std::int64_t> {
      auto st = store::Statement::prepare(c, sql);
      if (!st) return std::move(st).error();
      auto row = st->step();
      if (!row) return std::move(row).error();
      return *row ? st->column_int64(0) : -1;
    });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text);
    return r ? *r : -2;
  }
  void exec(const std::string& sql) {
    auto r = with([&](store::Connection& c, const SecretBytes&) { return c.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << (r ? "" : r.error().text);
  }
  std::optional<Json> local(std::string_view key) {
    auto r = store::read_local_state(store, key);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  void put_local(std::string_view key, const Json& v) { ASSERT_TRUE(store::store_local_state(store, key, v)); }
  std::vector<PendingIntent> rows() {
    auto r = with([&](store::Connection& c, const SecretBytes&) -> Result<std::vector<PendingIntent>> {
      auto st = store::Statement::prepare(c, "SELECT " + std::string(kPendingColumns) +
                                                 " FROM pending_intents ORDER BY created_at, id");
      if (!st) return std::move(st).error();
      return collect_pending_intents(*st, "ROWS: ");
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : std::vector<PendingIntent>{};
  }
  std::vector<Json> events() {
    auto r = load_reconciliation_events(store);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : std::vector<Json>{};
  }
  // Fills reconciliation_events with n valid events.
  void fill_events(int n) {
    auto r = with([&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
      auto tx = store::Transaction::begin(c);
      if (!tx) return std::move(tx).error();
      for (int i = 0; i < n; ++i) {
        auto e = build_reconciliation_event(empty_reconciliation_patch(), "put:x", "r", std::nullopt,
                                            PatchOutcome::confirmed, std::nullopt, clock);
        if (auto s = store_reconciliation_event(c, mk, e, clock); !s) return s;
      }
      return tx->commit();
    });
    ASSERT_TRUE(r) << (r ? "" : r.error().text);
  }
};

}  // namespace quorvel::outbox::testing
