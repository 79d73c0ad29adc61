#include "runtime/shell/core.hpp"

#include <system_error>

#include "platform/dataprotect/data_protection.hpp"
#include "platform/desktop/paths.hpp"
#include "runtime/store/database.hpp"
#include "runtime/store/device_keyring.hpp"
#include "runtime/store/platform_kek.hpp"

namespace quorvel::runtime {

namespace fs = std::filesystem;

void disarm_retry_timer(RuntimeCore& core) {
  {
    std::lock_guard lock(core.retry_mu);
    core.retry.generation += 1;
    core.retry.armed = false;
    core.retry.deadline.reset();
  }
  core.retry_cv.notify_all();
}

Result<std::string> device_identity(RuntimeCore& core) {
  if (!core.store) return fail("SQLCIPHER_UNAVAILABLE");
  auto keyring = store::new_registration_identity(core.data_dir, *core.store->protector());
  if (!keyring) return keyring.error();
  return keyring->device_id;  // the keyring's secrets are wiped as it goes
}

namespace {

// The store brought up once at start: keys, schema, and one transaction for
// the queued-event backfill. The session closes the connection, wipes the
// key and releases the lock, in that order, on every way out.
Result<void> bring_up_store(const store::EncryptedStore& s) {
  auto session = store::StoreSession::open(s);
  if (!session) return session.error();
  auto tx = store::Transaction::begin(session->connection());
  if (!tx) return fail("OUTBOX_BACKFILL_TRANSACTION_FAILED", tx.error().text);
  // The backfill step belongs to the outbox, which is not built yet.
  if (auto c = tx->commit(); !c) return fail("OUTBOX_BACKFILL_COMMIT_FAILED", c.error().text);
  return {};
}

}  // namespace

Result<std::shared_ptr<RuntimeCore>> open_runtime_core(const fs::path& data_dir) {
  return open_runtime_core_with(data_dir, {});
}

Result<std::shared_ptr<RuntimeCore>> open_runtime_core_with(const fs::path& data_dir, CoreOptions options) {
  std::error_code ec;
  const fs::path db_path = data_dir / std::string(store::kDatabaseFileName);
  const bool database_existed = fs::exists(fs::symlink_status(db_path, ec));
  (void)database_existed;  // decides the session restore once the stream session exists

  // Everything the runtime keeps is in here: ours alone (0700).
  if (auto made = platform::ensure_private_dir(data_dir); !made)
    return fail("RUNTIME_DATA_DIR_FAILED", made.error().detail().empty() ? made.error().text : made.error().detail());

  static const platform::DataProtector protector;
  store::KekEnvironment env;
  env.data_protection = &protector;
  auto kek = store::load_platform_kek(data_dir / std::string(store::kKekFileName), env);
  if (!kek) return kek.error();

  auto core = std::make_shared<RuntimeCore>();
  core->data_dir = data_dir;
  core->store = std::make_shared<store::EncryptedStore>(data_dir, std::move(kek.value()));
  core->keyring_path = store::device_keyring_path(data_dir);

  // A registry that did not load would answer nothing: the runtime does not start.
  core->registry = options.registry ? options.registry() : intents::shared_command_registry();
  if (!core->registry) return fail("COMMAND_REGISTRY_UNAVAILABLE");
  if (const auto& e = core->registry->load_error()) return fail(*e);

  if (auto r = bring_up_store(*core->store); !r) return r.error();

  core->cpu_pool = std::make_shared<boost::asio::thread_pool>(2);
  intents::IntentContext& ic = core->intents;
  ic.registry = core->registry;
  ic.store = core->store;
  ic.data_dir = data_dir;
  ic.always_armed = {&core->always_armed_mu, &core->always_armed.enabled, &core->always_armed.mode};
  // The share state stays absent until the share subsystem's own state is
  // what the routes take; they answer "SHARE_STATE_UNAVAILABLE" meanwhile.
  ic.choose_save_path = std::move(options.choose_save_path);

  core->send_budget.last_refill = std::chrono::steady_clock::now();
  return core;
}

intents::DispatchEnv intent_env(const std::shared_ptr<RuntimeCore>& core) {
  intents::DispatchEnv env;
  if (!core) return env;
  env.context = std::shared_ptr<intents::IntentContext>(core, &core->intents);
  env.cpu_pool = core->cpu_pool;
  return env;  // no remote stream yet: its routes answer "STREAM_TRANSPORT_UNAVAILABLE"
}

boost::asio::awaitable<Result<Json>> resolve_core_intent(std::shared_ptr<RuntimeCore> core, Json payload) {
  return intents::resolve_intent(intent_env(core), std::move(payload));
}

}  // namespace quorvel::runtime
