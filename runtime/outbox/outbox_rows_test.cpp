#include "runtime/outbox/outbox_rows.hpp"

#include <gtest/gtest.h>

#include "runtime/outbox/outbox_test_support.hpp"

namespace quorvel::outbox {
namespace {

using testing::TestStore;

TEST(OutboxRows, RequestIds) {
  struct Case {
    std::optional<std::string> text;
    std::string fallback, result;
  };
  const Case cases[] = {
      {"  a.b:c_d-1 \xe2\x80\x83", "", "a.b:c_d-1"},
      {std::nullopt, "outbox_1", "outbox_1"},
      {"", "", "OUTBOX_REQUEST_ID_INVALID"},
      {" \t ", "", "OUTBOX_REQUEST_ID_INVALID"},
      {std::nullopt, "", "OUTBOX_REQUEST_ID_INVALID"},
      {std::string(160, 'r'), "", std::string(160, 'r')},
      {std::string(161, 'r'), "", "OUTBOX_REQUEST_ID_INVALID"},
      {"a/b", "", "OUTBOX_REQUEST_ID_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = clean_request_id(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt, c.fallback);
    EXPECT_EQ(r ? *r : r.error().text, c.result) << c.text.value_or("<absent>");
  }
}

TEST(OutboxRows, IdsKindsAndPriorities) {
  const std::string id = new_outbox_id(1'000'000);
  EXPECT_EQ(id.substr(0, 15), "outbox_1000000_");
  EXPECT_EQ(id.size(), 15u + 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 15), std::string::npos);
  EXPECT_NE(new_outbox_id(5), new_outbox_id(5));
  EXPECT_EQ(new_outbox_id(-3).substr(0, 10), "outbox_-3_");
  EXPECT_FALSE(parse_outbox_kind("UI_COMMAND"));
  EXPECT_EQ(*parse_outbox_kind("screenshot_event"), OutboxKind::screenshot_event);
  EXPECT_EQ(priority_of(outbox_kind_of("put:alarm/response")), "high");
  EXPECT_TRUE(check_sqlite_library());
}

TEST(OutboxRows, UnreadableRowsFailTheWholeRead) {
  TestStore t;
  auto insert = [&](std::string id, std::optional<std::string> command) {
    auto r = t.with([&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
      PendingIntent row{id, id, "put:x", command, *encrypt_row_blob(mk.view(), Json::object()), 1, std::nullopt, 0,
                        "normal", OutboxKind::runtime_event};
      return insert_pending_intent(c, mk, row, Json::object());
    });
    ASSERT_TRUE(r);
  };
  insert("a", std::nullopt);
  insert("b", "put:y");
  auto rows = t.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].command);
  EXPECT_EQ(rows[0].effective_command(), "put:x");
  EXPECT_FALSE(t.local(optimistic_state_key("a")));
  struct Case {
    std::string update, detail;
  };
  const Case cases[] = {
      {"UPDATE pending_intents SET kind = 'UI_COMMAND' WHERE id = 'b'", "INVALID_OUTBOX_KIND"},
      {"UPDATE pending_intents SET retry_count = -1 WHERE id = 'b'", "retry_count"},
      {"UPDATE pending_intents SET created_at = 'x' WHERE id = 'b'", "integer"},
  };
  for (const auto& c : cases) {
    TestStore u;
    auto r = u.with([&](store::Connection& conn, const SecretBytes& mk) -> Result<std::vector<PendingIntent>> {
      for (std::string id : {"a", "b"}) {
        PendingIntent row{id, id, "put:x", "put:x", *encrypt_row_blob(mk.view(), Json::object()), 1, std::nullopt, 0,
                          "normal", OutboxKind::runtime_event};
        if (auto s = insert_pending_intent(conn, mk, row, Json::object()); !s) return std::move(s).error();
      }
      if (auto e = conn.exec(c.update); !e) return std::move(e).error();
      auto st = store::Statement::prepare(conn, "SELECT " + std::string(kPendingColumns) + " FROM pending_intents");
      return collect_pending_intents(*st, "OUTBOX_BACKFILL_ROW_FAILED: ");
    });
    ASSERT_FALSE(r) << c.update;
    EXPECT_EQ(r.error().text.rfind("OUTBOX_BACKFILL_ROW_FAILED: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find(c.detail), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace quorvel::outbox
