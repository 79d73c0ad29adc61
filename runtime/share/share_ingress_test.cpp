/*
 * Tests reset, spool clean-up and the cleanup-error map on a ShareIngress, with a ShareHost where
 * a store file and spool files are needed. The helpers put an entry in each in-memory part and
 * tell whether all of them are empty again. The reset tests pin the order of its work, store
 * before memory, by making one step fail and looking at what is left on either side of it.
 */
#include "runtime/share/share_ingress.hpp"

#include <gtest/gtest.h>

#include "runtime/share/share_test_host.hpp"

namespace quorvel::share {
namespace {

using namespace testing;
using store::testing::write_file;

// The exception leaves the block while the guard is held, which poisons the mutex. It is caught
// here, so the only trace is that later calls to lock() fail with the code of that mutex.
void poison(PoisonableMutex& m) {
  try {
    auto g = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void fill_memory(ShareIngress& s) {
  s.inbox.push_back(text_event("in-1"));
  s.completed.push_back("done-1");
  s.cleanup_errors["x"] = "E";
  s.store_errors.push_back("SHARE_STORE_READ_FAILED: x");
}

// True only when all four parts are empty, so a false result shows that something is left but not
// which part.
bool memory_empty(const ShareIngress& s) {
  return s.inbox.empty() && s.completed.empty() && s.cleanup_errors.empty() && s.store_errors.empty();
}

// The number selects the handle and so the file; a test must use the number it gave to
// spool_event.
void put_spool(const ShareHost& h, int handle) {
  fs::create_directories(h.spool(handle_of(handle)).parent_path());
  write_file(h.spool(handle_of(handle)), as_bytes("content"));
}

TEST(ShareIngress, ResetWithoutLocationEmptiesMemoryOnly) {
  ShareIngress s;
  fill_memory(s);
  ASSERT_TRUE(reset_share_state(s));
  EXPECT_TRUE(memory_empty(s));
  // Without a location the count is 0 and no file is read.
  EXPECT_EQ(*load_share_snapshot_locked(s), 0u);
  ASSERT_TRUE(reload_share_state(s));
}

TEST(ShareIngress, ResetWithLocationCleansEveryShareAndLeavesAnEmptyStore) {
  ShareHost host;
  ShareIngress s;
  ASSERT_TRUE(set_share_store_location(s, host.location()));
  // Every list of the store gets an entry, so the comparison with an empty snapshot below covers
  // the clearing of each one.
  ShareStoreSnapshot snap;
  snap.pending_events = {spool_event("pending-1", 1)};
  snap.cleanup_pending = {spool_event("cleanup-1", 2)};
  snap.quarantined_events = {quarantined("q-1")};
  snap.emission_debts = {ShareEmissionDebt{"pending-1", "SHARE_EMIT_FAILED", 1, 5, 5, 9, false}};
  snap.completed_acks = {CompletedShareAck{"old", 3}};
  ASSERT_TRUE(write_share_store(host.location(), snap));
  put_spool(host, 1);
  put_spool(host, 2);
  // Only "cleanup-1" counts here; "pending-1" is in another list until the reset moves it.
  EXPECT_EQ(*load_share_snapshot_locked(s), 1u);
  fill_memory(s);

  ASSERT_TRUE(reset_share_state(s));
  EXPECT_EQ(*load_share_store(host.location()), ShareStoreSnapshot{});
  EXPECT_FALSE(fs::exists(host.spool(handle_of(1))));
  EXPECT_FALSE(fs::exists(host.spool(handle_of(2))));
  EXPECT_TRUE(memory_empty(s));
}

// The reset writes the merged list before it deletes files, so after a failed deletion the store
// holds both shares for another try.
TEST(ShareIngress, FailedSpoolCleanupKeepsSharesInCleanupPendingAndMemory) {
  ShareHost host;
  ShareIngress s;
  ASSERT_TRUE(set_share_store_location(s, host.location()));
  ShareStoreSnapshot snap;
  snap.pending_events = {spool_event("pending-1", 1)};
  snap.cleanup_pending = {spool_event("cleanup-1", 2)};
  snap.completed_acks = {CompletedShareAck{"old", 3}};
  ASSERT_TRUE(write_share_store(host.location(), snap));
  // A non-empty folder where a spool file should be cannot be deleted.
  for (int h : {1, 2}) {
    // unlink does not remove a folder, and its error is not the missing-file one that the clean-up
    // accepts.
    fs::create_directories(host.spool(handle_of(h)));
    write_file(host.spool(handle_of(h)) / "inner", as_bytes("x"));
  }
  fill_memory(s);
  auto r = reset_share_state(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "SHARE_PRIVATE_SPOOL_REMOVE_FAILED");
  auto after = load_share_store(host.location());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->cleanup_pending.size(), 2u);
  // The share that was already waiting keeps its place, and the pending one is appended after it.
  EXPECT_EQ(after->cleanup_pending[0].id, "cleanup-1");
  EXPECT_EQ(after->cleanup_pending[1].id, "pending-1");
  EXPECT_TRUE(after->pending_events.empty() && after->emission_debts.empty() && after->completed_acks.empty());
  // The reset returned from its store part, before it reached the first data lock.
  EXPECT_FALSE(memory_empty(s));
}

TEST(ShareIngress, PoisonedInboxLockFailsAfterTheStoreWasEmptied) {
  ShareHost host;
  ShareIngress s;
  ASSERT_TRUE(set_share_store_location(s, host.location()));
  ShareStoreSnapshot snap;
  // A text share has no spool file, so the store part can finish without put_spool.
  snap.pending_events = {text_event("p")};
  ASSERT_TRUE(write_share_store(host.location(), snap));
  // The inbox lock is first needed after the final store write, so the error comes back with the
  // store already empty.
  poison(s.inbox_lock);
  EXPECT_EQ(reset_share_state(s).error().text, "SHARE_INBOX_LOCK_POISONED");
  EXPECT_EQ(*load_share_store(host.location()), ShareStoreSnapshot{});
}

// No location is set, so the store part is skipped, yet the store lock still counts because the
// location is copied under it.
TEST(ShareIngress, PoisonedLocksNameTheirPart) {
  struct Case {
    PoisonableMutex ShareIngress::*lock;
    std::string code;
  };
  const Case cases[] = {
      {&ShareIngress::operation_lock, "SHARE_OPERATION_LOCK_POISONED"},
      {&ShareIngress::store_lock, "SHARE_STORE_LOCK_POISONED"},
      {&ShareIngress::completed_lock, "SHARE_COMPLETED_LOCK_POISONED"},
      {&ShareIngress::cleanup_errors_lock, "SHARE_CLEANUP_ERRORS_LOCK_POISONED"},
      {&ShareIngress::store_errors_lock, "SHARE_STORE_ERRORS_LOCK_POISONED"},
  };
  for (const auto& c : cases) {
    // A new state for each case, so only one lock is poisoned and the code can come from no other.
    ShareIngress s;
    poison(s.*c.lock);
    EXPECT_EQ(reset_share_state(s).error().text, c.code);
  }
  ShareIngress s;
  poison(s.cleanup_errors_lock);
  EXPECT_EQ(record_share_cleanup_error(s, "a", "b").error().text, "SHARE_CLEANUP_ERRORS_LOCK_POISONED");
}

TEST(ShareIngress, CleanupErrorKeepsTheLastText) {
  ShareIngress s;
  ASSERT_TRUE(record_share_cleanup_error(s, "b", "FIRST"));
  ASSERT_TRUE(record_share_cleanup_error(s, "a", "OTHER"));
  ASSERT_TRUE(record_share_cleanup_error(s, "b", "SECOND"));
  // The second write for "b" replaces "FIRST"; "a" comes first although it was added later,
  // because the map sorts by id.
  EXPECT_EQ(s.cleanup_errors, (std::map<std::string, std::string>{{"a", "OTHER"}, {"b", "SECOND"}}));
}

TEST(ShareIngress, SpoolCleanup) {
  ShareHost host;
  ShareStoreSnapshot snap;
  snap.pending_events = {spool_event("only-pending", 3)};
  snap.cleanup_pending = {spool_event("c", 4)};
  ASSERT_TRUE(write_share_store(host.location(), snap));
  put_spool(host, 3);
  // The clean-up searches cleanup_pending alone, so a share that is still pending is not found and
  // its file stays.
  EXPECT_EQ(clean_share_private_spool(host.location(), "only-pending").error().text, "SHARE_ACK_CLEANUP_STATE_MISSING");
  EXPECT_TRUE(fs::exists(host.spool(handle_of(3))));
  // The spool file of "c" was never written (or already deleted): no failure.
  EXPECT_TRUE(clean_share_private_spool(host.location(), "c"));
  put_spool(host, 4);
  EXPECT_TRUE(clean_share_private_spool(host.location(), "c"));
  EXPECT_FALSE(fs::exists(host.spool(handle_of(4))));
  // The store file itself is not changed by a clean-up.
  EXPECT_EQ(load_share_store(host.location())->cleanup_pending.size(), 1u);
}

}  // namespace
}  // namespace quorvel::share
