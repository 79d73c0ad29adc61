// A child process is killed with SIGKILL at each write step of the master key
// set and of the keyring store; the next start must recover every time.
// QUORVEL_STORE_CRASH_TRIALS sets the trials per step (stress: 200).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "runtime/store/device_keyring.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/store/master_key.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative setting
// falls back to 2 trials.
int trials_per_step() {
  const char* v = std::getenv("QUORVEL_STORE_CRASH_TRIALS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

// setup prepares the directory with ordinary file operations. action is the part that gets killed,
// so it must do its writes through the FileOps it is given. verify runs in the parent afterwards,
// on the same directory.
struct Scenario {
  const char* name;
  std::function<void(const fs::path&, const KeyProtector&)> setup;
  std::function<void(const fs::path&, const SharedKeyProtector&, FileOps&)> action;
  // Checks the next start; gtest assertions.
  std::function<void(const fs::path&, const SharedKeyProtector&, const std::string&)> verify;
};

void write_row(const fs::path& dir, const SharedKeyProtector& kek) {
  EncryptedStore store(dir, kek);
  ASSERT_TRUE(store_local_state(store, "runtime.k", Json(1)));
}

// Separates two failures: an error while reading, and a store that opens well but has lost the
// row.
void expect_row(const fs::path& dir, const SharedKeyProtector& kek, const std::string& what) {
  EncryptedStore store(dir, kek);
  auto r = read_local_state(store, "runtime.k");
  ASSERT_TRUE(r) << what << ": " << r.error().text;
  ASSERT_TRUE(r->has_value()) << what;
  EXPECT_EQ(**r, Json(1)) << what;
}

// Counts the write steps of one undisturbed run, then starts a child for each step and trial and
// kills it there. This needs an action that takes at least as many steps on every run as in the
// dry run.
void run_scenario(const Scenario& s) {
  auto kek = fixed_kek();
  int steps = 0;
  {  // Dry run: how many write steps the action takes.
    TempDir dir;
    s.setup(dir.path, *kek);
    FaultyFileOps counter;
    s.action(dir.path, kek, counter);
    steps = counter.write_steps();
  }
  ASSERT_GT(steps, 0) << s.name;
  std::printf("%s: %d write steps\n", s.name, steps);
  const int trials = trials_per_step();
  for (int step = 1; step <= steps; ++step) {
    for (int trial = 0; trial < trials; ++trial) {
      std::string what = std::string(s.name) + " step " + std::to_string(step) + " trial " + std::to_string(trial);
      // A new directory for each trial, so leftovers of one kill cannot help or spoil the next.
      TempDir dir;
      s.setup(dir.path, *kek);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit if it is not killed, so it runs no destructors or exit
      // handlers on its copy of the parent's state.
      if (pid == 0) {
        FaultyFileOps ops;
        ops.kill_at_step(step);
        // The flag alternates with each trial and the number moves on every second one: trial 0
        // gives false and 0, trial 1 true and 0, trial 2 false and 1, trial 7 true and 3. Eight
        // trials cover all the pairs; the default of two covers both flags with 0 only.
        ops.kill_mode(trial % 2 == 1, trial / 2 % 4);
        s.action(dir.path, kek, ops);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A normal exit means the chosen step was never reached, so the trial would have tested
      // nothing.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
      s.verify(dir.path, kek, what);
    }
  }
}

TEST(CrashRecovery, MasterKeySet) {
  Scenario scenarios[] = {
      {"first start", [](const fs::path&, const KeyProtector&) {},
       [](const fs::path& d, const SharedKeyProtector& k, FileOps& ops) {
         EncryptedStore store(d, k, &ops);
         (void)store_local_state(store, "runtime.k", Json(1));
       },
       [](const fs::path& d, const SharedKeyProtector& k, const std::string& what) {
         // The kill may come before the row was written, so the old row is not expected. The key
         // must load or be created, and a new write must then be readable through another store
         // object.
         EncryptedStore store(d, k);
         auto key = load_or_create_master_key(store);
         ASSERT_TRUE(key) << what << ": " << key.error().text;
         ASSERT_TRUE(store_local_state(store, "runtime.k", Json(1))) << what;
         expect_row(d, k, what);
       }},
      {"restore from the backup",
       [](const fs::path& d, const KeyProtector&) {
         // The row is written first, so that reading it later proves the original key came back
         // and not a new one.
         write_row(d, fixed_kek());
         fs::remove(d / "runtime.master-key.wrap");
       },
       [](const fs::path& d, const SharedKeyProtector& k, FileOps& ops) {
         (void)read_local_state(EncryptedStore(d, k, &ops), "runtime.k");
       },
       expect_row},
      {"damaged primary and stale staging",
       [](const fs::path& d, const KeyProtector&) {
         write_row(d, fixed_kek());
         Bytes p = read_file(d / "runtime.master-key.wrap");
         // One flipped bit damages the primary while its length stays the same. The two files
         // written next stand for leftovers of an earlier interrupted run, which recovery must not
         // take for the key.
         p[40] ^= 1;
         write_file(d / "runtime.master-key.wrap", p);
         write_file(d / "runtime.master-key.backup-new", Bytes(61, 1));
         write_file(d / "runtime.master-key.recovery", Bytes(61, 1));
       },
       [](const fs::path& d, const SharedKeyProtector& k, FileOps& ops) {
         (void)read_local_state(EncryptedStore(d, k, &ops), "runtime.k");
       },
       expect_row},
      {"backup holding another key",
       [](const fs::path& d, const KeyProtector&) {
         write_row(d, fixed_kek());
         // This backup is properly protected by the same protector but holds a key the row was not
         // written with, so being able to unwrap it is not enough to make it the right one.
         SecretBytes other(32);
         write_file(d / "runtime.master-key.backup", *fixed_kek()->protect(other.view()));
       },
       [](const fs::path& d, const SharedKeyProtector& k, FileOps& ops) {
         (void)read_local_state(EncryptedStore(d, k, &ops), "runtime.k");
       },
       expect_row},
  };
  for (const auto& s : scenarios) run_scenario(s);
}

TEST(CrashRecovery, KeyringStore) {
  Scenario scenarios[] = {
      {"creation", [](const fs::path&, const KeyProtector&) {},
       [](const fs::path& d, const SharedKeyProtector& k, FileOps& ops) {
         (void)new_registration_identity(d, *k, &ops);
       },
       [](const fs::path& d, const SharedKeyProtector& k, const std::string& what) {
         // Registration is simply run again after the kill. Whether it finds an identity or
         // creates one, the id it returns must be the one then loaded from disk.
         auto r = new_registration_identity(d, *k);
         ASSERT_TRUE(r) << what << ": " << r.error().text;
         auto loaded = load_device_keyring(d, *k);
         ASSERT_TRUE(loaded && loaded->has_value()) << what;
         EXPECT_EQ((*loaded)->device_id, r->device_id) << what;
       }},
      {"epoch raise",
       [](const fs::path& d, const KeyProtector& k) {
         ASSERT_TRUE(new_registration_identity(d, k));
         // setup and verify share nothing but the directory, so the expected device id is passed
         // on in a file of its own.
         write_file(d / "device-id.txt", as_bytes((*load_device_keyring(d, k))->device_id));
       },
       [](const fs::path& d, const SharedKeyProtector& k, FileOps& ops) { (void)raise_vault_epoch(d, *k, 5, &ops); },
       [](const fs::path& d, const SharedKeyProtector& k, const std::string& what) {
         auto loaded = load_device_keyring(d, *k);
         ASSERT_TRUE(loaded && loaded->has_value()) << what << ": " << (loaded ? "" : loaded.error().text);
         Bytes id = read_file(d / "device-id.txt");
         EXPECT_EQ((*loaded)->device_id, std::string(id.begin(), id.end())) << what;
         // Either the old epoch or the new one is acceptable, depending on the step of the kill,
         // but no other value. The raise to 6 then shows that the store still takes writes.
         EXPECT_TRUE((*loaded)->vault_epoch_seen == 0 || (*loaded)->vault_epoch_seen == 5) << what;
         EXPECT_EQ(*raise_vault_epoch(d, *k, 6), 6u) << what;
       }},
  };
  for (const auto& s : scenarios) run_scenario(s);
}

}  // namespace
}  // namespace quorvel::store
