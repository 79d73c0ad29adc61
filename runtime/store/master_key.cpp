/*
 * Finds the 32-byte database key among five sealed sibling files, repairs the set around it, or
 * makes a new key. A readable primary goes straight to the backup check; a key found in another
 * file is first promoted to primary and then takes the same check. Nothing is remembered between
 * calls: the files present are the whole state, so the order of writes decides what a later call
 * finds after an interrupted one. New bytes go to a staging name first and reach the primary or
 * backup name only by a rename that refuses to replace.
 */
#include "runtime/store/master_key.hpp"

#include "common/core/bytes.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "common/core/encoding.hpp"

namespace quorvel::store {

namespace fs = std::filesystem;

namespace {

// Swaps only the last extension: "runtime.master-key.wrap" with ".tmp" gives
// "runtime.master-key.tmp".
fs::path sibling(const fs::path& primary, std::string_view extension) {
  fs::path p = primary;
  return p.replace_extension(std::string(extension));
}

// The sealed bytes stay with the opened key so that repairs can write the same bytes again instead
// of sealing anew.
struct KeyRead {
  Bytes sealed;
  SecretBytes key;
};

Result<KeyRead> read_key_with_bytes(FileOps& files, const fs::path& path, const KeyProtector& protector) {
  auto bytes = files.read_all(path);
  if (!bytes) return fail("MASTER_KEY_READ_FAILED", bytes.error().text);
  auto key = protector.unprotect(*bytes);
  if (!key) return std::move(key).error();
  // A blob can open correctly and still hold no usable key: a sealed 31-byte secret is refused
  // here.
  if (key->size() != 32) return fail("INVALID_MASTER_KEY");
  return KeyRead{std::move(bytes).value(), std::move(key).value()};
}

// Compares opened keys, not sealed bytes, so two different sealings of one key count as equal.
bool same_key(const SecretBytes& a, const SecretBytes& b) { return constant_time_equal(a.view(), b.view()); }

// Copies the candidate to the recovery name, clears the primary name, then renames recovery to
// primary. The candidate stays in place meanwhile, so a call that stops halfway still leaves a
// readable file for the next one.
Result<SecretBytes> promote(const MasterKeyContext& ctx, const MasterKeyFileSet& set, const fs::path& candidate,
                            KeyRead found) {
  FileOps& files = ctx.files;
  // When recovery is itself the candidate it is already staged; moving it aside would take away
  // the file about to be promoted.
  if (candidate != set.recovery) {
    if (files.exists(set.recovery))
      if (auto r = quarantine_key_file(files, set.recovery, "stale-recovery"); !r) return std::move(r).error();
    if (auto r = write_file_durably(files, set.recovery, found.sealed); !r) return std::move(r).error();
  }
  if (files.exists(set.primary))
    if (auto r = quarantine_key_file(files, set.primary, "invalid-primary"); !r) return std::move(r).error();
  if (auto r = rename_write_through(files, set.recovery, set.primary, "MASTER_KEY_RECOVERY_RENAME_FAILED"); !r)
    return std::move(r).error();
  auto placed = read_master_key_file(files, set.primary, ctx.protector);
  if (!placed) return fail("MASTER_KEY_RECOVERY_VERIFY_FAILED");
  if (!same_key(*placed, found.key)) return fail("MASTER_KEY_RECOVERY_MISMATCH");
  if (auto r = reconcile_master_key_backup(files, set.primary, found.sealed, found.key, ctx.protector); !r)
    return std::move(r).error();
  return std::move(found.key);
}

Result<SecretBytes> create_key(const MasterKeyContext& ctx, const MasterKeyFileSet& set) {
  FileOps& files = ctx.files;
  SecretBytes key = random_secret(32);
  auto sealed = ctx.protector.protect(key.view());
  if (!sealed) return std::move(sealed).error();
  // Callers arrive with all five names free, either because none existed or because they were
  // moved aside. The key is sealed once, and primary and backup get the same bytes.
  if (files.exists(set.primary)) return fail("MASTER_KEY_ALREADY_EXISTS");
  if (auto r = write_file_durably(files, set.temporary, *sealed); !r) return std::move(r).error();
  if (auto r = rename_write_through(files, set.temporary, set.primary, "MASTER_KEY_RENAME_FAILED"); !r)
    return std::move(r).error();
  // From here the primary is in place. If a later step fails, the next call reads that primary and
  // builds the backup from it.
  if (files.exists(set.backup)) return fail("MASTER_KEY_BACKUP_ALREADY_EXISTS");
  if (auto r = write_file_durably(files, set.backup_staging, *sealed); !r) return std::move(r).error();
  if (auto r = rename_write_through(files, set.backup_staging, set.backup, "MASTER_KEY_BACKUP_RENAME_FAILED"); !r)
    return std::move(r).error();
  return key;
}

// Steps 2 to 5 of the decision order; nullopt means "no key file at all, and
// no database": go straight to creation.
Result<std::optional<SecretBytes>> find_key(const MasterKeyContext& ctx, const MasterKeyFileSet& set,
                                            bool database_exists) {
  FileOps& files = ctx.files;
  bool some_file = files.exists(set.primary);
  if (some_file) {
    auto primary = read_key_with_bytes(files, set.primary, ctx.protector);
    if (primary) {
      if (auto r = reconcile_master_key_backup(files, set.primary, primary->sealed, primary->key, ctx.protector); !r)
        return std::move(r).error();
      return std::optional<SecretBytes>(std::move(primary->key));
    }
  }
  // The first candidate that opens wins, even if a later one holds another key. Unreadable ones
  // are left untouched and only noted in some_file, which separates "all damaged" from "nothing
  // there".
  for (const fs::path* candidate : {&set.backup, &set.backup_staging, &set.temporary, &set.recovery}) {
    if (!files.exists(*candidate)) continue;
    auto found = read_key_with_bytes(files, *candidate, ctx.protector);
    if (!found) {
      some_file = true;
      continue;
    }
    auto key = promote(ctx, set, *candidate, std::move(found).value());
    if (!key) return std::move(key).error();
    return std::optional<SecretBytes>(std::move(key).value());
  }
  if (!some_file) {
    // A new key could not open the existing database, so creation is refused.
    if (database_exists) return fail("MASTER_KEY_MISSING_FOR_EXISTING_DATABASE");
    return std::optional<SecretBytes>();
  }
  return fail("MASTER_KEY_RECOVERY_FAILED");
}

}  // namespace

MasterKeyFileSet master_key_file_set(const fs::path& primary) {
  return {primary, sibling(primary, ".tmp"), sibling(primary, ".backup"), sibling(primary, ".backup-new"),
          sibling(primary, ".recovery")};
}

Result<SecretBytes> read_master_key_file(FileOps& files, const fs::path& path, const KeyProtector& protector) {
  auto r = read_key_with_bytes(files, path, protector);
  if (!r) return std::move(r).error();
  return std::move(r->key);
}

// A failed write can leave a partial file at the path, so callers pass only staging names.
Result<void> write_file_durably(FileOps& files, const fs::path& path, ByteView bytes) {
  if (auto r = files.create_new_durable(path, bytes); !r) return fail("MASTER_KEY_WRITE_FAILED", r.error().text);
  return {};
}

Result<void> rename_write_through(FileOps& files, const fs::path& from, const fs::path& to, std::string_view code) {
  if (auto r = files.rename_no_replace(from, to); !r) return fail(code, r.error().text);
  return {};
}

Result<void> quarantine_key_file(FileOps& files, const fs::path& path, std::string_view label) {
  // Eight random bytes give 16 hex digits, so repeated quarantines under one label get separate
  // names; a clash would fail the rename, not replace a file.
  std::string suffix = hex_encode(random_bytes(8));
  std::string name = path.filename().string();
  if (name.empty() || !utf8_valid(name)) return fail("MASTER_KEY_PATH_INVALID");
  fs::path target = path.parent_path() / (name + "." + std::string(label) + "-" + suffix);
  return rename_write_through(files, path, target, "MASTER_KEY_QUARANTINE_FAILED");
}

Result<void> reconcile_master_key_backup(FileOps& files, const fs::path& primary, ByteView sealed,
                                         const SecretBytes& key, const KeyProtector& protector) {
  MasterKeyFileSet set = master_key_file_set(primary);
  if (files.exists(set.backup)) {
    auto backup = read_master_key_file(files, set.backup, protector);
    // A matching backup ends the work at once, and a leftover staging file stays where it is. A
    // backup holding another key is treated like an unreadable one: the primary's key wins.
    if (backup && same_key(*backup, key)) return {};
    if (auto r = quarantine_key_file(files, set.backup, "invalid-backup"); !r) return r;
  }
  // The staging file is written with create-new, which fails on an existing name, so an old one
  // has to move first.
  if (files.exists(set.backup_staging))
    if (auto r = quarantine_key_file(files, set.backup_staging, "stale-backup"); !r) return r;
  if (auto r = write_file_durably(files, set.backup_staging, sealed); !r) return r;
  if (auto r = rename_write_through(files, set.backup_staging, set.backup, "MASTER_KEY_BACKUP_RENAME_FAILED"); !r)
    return r;
  // Reads the backup again from disk, so success means that the placed file opens to this key.
  auto placed = read_master_key_file(files, set.backup, protector);
  if (!placed) return fail("MASTER_KEY_BACKUP_VERIFY_FAILED");
  if (!same_key(*placed, key)) return fail("MASTER_KEY_BACKUP_MISMATCH");
  return {};
}

Result<SecretBytes> load_or_create_master_key(const MasterKeyContext& ctx) {
  MasterKeyFileSet set = master_key_file_set(ctx.primary_path);
  bool database_exists = ctx.files.exists(ctx.database_path);
  auto found = find_key(ctx, set, database_exists);
  if (found) {
    // An empty optional means that no key file and no database exist, so there is nothing to move
    // aside.
    if (found->has_value()) return std::move(**found);
    return create_key(ctx, set);
  }
  Error error = std::move(found).error();
  // Starting over needs both conditions: no database, and key files that all failed to open. Any
  // other error is returned as it is, including one from a promotion that stopped midway.
  if (database_exists || error.text != "MASTER_KEY_RECOVERY_FAILED") return error;
  struct Reset {
    const fs::path* path;
    std::string_view label;
  };
  // Clears all five names before creation. If a move fails, the next call finds the remaining
  // damaged files and resumes here, or creates directly once none are left.
  for (const Reset& r : {Reset{&set.primary, "invalid-primary"}, Reset{&set.temporary, "invalid-temporary"},
                         Reset{&set.backup, "invalid-backup"}, Reset{&set.backup_staging, "invalid-backup-staging"},
                         Reset{&set.recovery, "invalid-recovery"}}) {
    if (!ctx.files.exists(*r.path)) continue;
    if (auto q = quarantine_key_file(ctx.files, *r.path, r.label); !q) return std::move(q).error();
  }
  return create_key(ctx, set);
}

Result<SecretBytes> load_or_create_master_key(const EncryptedStore& store) {
  return load_or_create_master_key(
      MasterKeyContext{store.database_path(), store.master_key_path(), *store.protector(), store.files()});
}

}  // namespace quorvel::store
