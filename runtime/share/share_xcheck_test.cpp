// node:crypto opens the share store file this code writes, and this code reads
// the sealed and legacy files node:crypto writes.
#include <gtest/gtest.h>

#include "common/core/encoding.hpp"
#include "runtime/share/share_store.hpp"
#include "runtime/share/share_test_host.hpp"

namespace quorvel::share {
namespace {

using namespace testing;
using store::testing::run_command;
using store::testing::write_file;

store::testing::CommandResult node(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVEL_NODE, std::string(QUORVEL_SHARE_XCHECK_DIR) + "/share_check.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

ShareStoreSnapshot rich_snapshot() {
  ShareStoreSnapshot s;
  auto e = spool_event("p-1", 7);
  e.text = "olá \"mundo\"\n\t\x01 ✓";
  e.source_package = "com.example.app";
  e.items[0].links = std::vector<std::string>{"https://example.org/a?b=c", "https://x.y"};
  s.pending_events = {e, text_event("p-2", "segundo")};
  s.cleanup_pending = {text_event("c-1")};
  s.quarantined_events = {quarantined("q-1")};
  s.emission_debts = {ShareEmissionDebt{"p-2", "SHARE_EMIT_FAILED", 2, 10, 20, 30, false}};
  s.completed_acks = {CompletedShareAck{"done-1", 1'700'000'000'123}};
  return s;
}

TEST(ShareCrossCheck, NodeOpensTheFileWeWrite) {
  ShareHost host;
  const auto snap = rich_snapshot();
  ASSERT_TRUE(write_share_store(host.location(), snap));
  auto out = node({"read", hex_encode(host.kek->key_bytes()), host.key_file().string(), host.store_file().string()});
  ASSERT_EQ(out.status, 0) << out.output;
  auto answer = parse_json(out.output);
  ASSERT_TRUE(answer) << out.output;
  auto key = load_share_store_key(host.location());
  ASSERT_TRUE(key);
  EXPECT_EQ((*answer)["key"].get<std::string>(), hex_encode(key->view()));
  EXPECT_EQ((*answer)["snapshot"].get<std::string>(), *write_ordered_json(share_snapshot_json(snap)));
}

TEST(ShareCrossCheck, WeReadTheFilesNodeWrites) {
  ShareHost host;
  ASSERT_TRUE(write_share_store(host.location(), ShareStoreSnapshot{}));
  auto key = load_share_store_key(host.location());
  ASSERT_TRUE(key);
  const auto snap = rich_snapshot();
  const fs::path json = host.dir.path / "snapshot.json", sealed = host.dir.path / "node.store",
                 legacy = host.dir.path / "legacy.store";
  write_file(json, as_bytes(*write_ordered_json(share_snapshot_json(snap))));
  auto out = node({"write", hex_encode(key->view()), json.string(), sealed.string(), legacy.string()});
  ASSERT_EQ(out.status, 0) << out.output;

  fs::copy_file(sealed, host.store_file(), fs::copy_options::overwrite_existing);
  auto read_sealed = load_share_store(host.location());
  ASSERT_TRUE(read_sealed) << read_sealed.error().text;
  EXPECT_EQ(*read_sealed, snap);

  // Node's JSON.stringify of the events is the same compact form we write.
  fs::copy_file(legacy, host.store_file(), fs::copy_options::overwrite_existing);
  auto read_legacy = load_share_store(host.location());
  ASSERT_TRUE(read_legacy) << read_legacy.error().text;
  EXPECT_EQ(read_legacy->pending_events, snap.pending_events);
  EXPECT_TRUE(read_legacy->cleanup_pending.empty());
}

}  // namespace
}  // namespace quorvel::share
