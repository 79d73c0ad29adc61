#include "runtime/shell/core.hpp"

#include <system_error>

#include "platform/dataprotect/data_protection.hpp"
#include "platform/desktop/paths.hpp"
#include "runtime/intents/ceremony_stream.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/store/database.hpp"
#include "runtime/store/device_keyring.hpp"
#include "runtime/store/platform_kek.hpp"
#include "runtime/stream/emission.hpp"
#include "runtime/stream/exchange.hpp"
#include "runtime/stream/realtime.hpp"
#include "runtime/stream/stream_client.hpp"
#include "runtime/transport/vospex/client.hpp"

namespace quorvel::runtime {

namespace fs = std::filesystem;

void disarm_retry_timer(RuntimeCore& core) { outbox::disarm_retry_timer(*core.retry); }

void bind_retry_executor(RuntimeCore& core, boost::asio::any_io_executor executor) {
  std::lock_guard g(core.retry->timer.m);
  core.retry->executor = std::move(executor);
}

void stop_retry_thread(RuntimeCore& core) {
  if (core.retry) outbox::stop_retry_thread(*core.retry);
}

RuntimeCore::~RuntimeCore() { stop_retry_thread(*this); }

stream::StoreOutbox* RuntimeCore::outbox() const {
  return stream ? dynamic_cast<stream::StoreOutbox*>(stream->outbox.get()) : nullptr;
}

Result<std::string> device_identity(RuntimeCore& core) {
  if (!core.store) return fail("SQLCIPHER_UNAVAILABLE");
  auto keyring = store::new_registration_identity(core.data_dir, *core.store->protector());
  if (!keyring) return keyring.error();
  return keyring->device_id;  // the keyring's secrets are wiped as it goes
}

namespace {

// The store brought up once at start: keys, schema and migrations, then
// one queued-event backfill step in a transaction of its own. A failing step
// is rolled back and put off to the acknowledgements; it never keeps the
// runtime from starting. The session closes the connection, wipes the key
// and releases the lock, in that order, on every way out.
Result<void> bring_up_store(const store::EncryptedStore& s) {
  auto session = store::StoreSession::open(s);
  if (!session) return session.error();
  outbox::run_startup_backfill(session->connection(), session->master_key(), s.clock());
  return {};
}

// The retry context of a new core. Its runs hold the core for their length,
// so the pointers below stay valid while a run uses them.
void wire_retry(const std::shared_ptr<RuntimeCore>& core) {
  outbox::RetryContext& ctx = *core->retry;
  RuntimeCore* raw = core.get();
  std::weak_ptr<RuntimeCore> weak = core;
  ctx.store = core->store.get();
  ctx.exchange_lock = &core->exchange_lock;
  ctx.pin = [weak]() -> std::shared_ptr<void> { return weak.lock(); };
  ctx.delivery_ready = [raw] { return raw->page_ready.load(); };
  ctx.session_blocked = [raw] { return raw->stream->session_blocked(); };
  ctx.retry_work = [raw] { return stream::run_retry_work(*raw->stream); };
  core->stream->retry = std::make_shared<stream::ThreadRetry>(core->retry);
}

}  // namespace

Result<std::shared_ptr<RuntimeCore>> open_runtime_core(const fs::path& data_dir) {
  return open_runtime_core_with(data_dir, {});
}

Result<std::shared_ptr<RuntimeCore>> open_runtime_core_with(const fs::path& data_dir, CoreOptions options) {
  std::error_code ec;
  const fs::path db_path = data_dir / std::string(store::kDatabaseFileName);
  // Only a database from an earlier run can hold a session to restore.
  const bool database_existed = fs::exists(fs::symlink_status(db_path, ec));

  // Everything the runtime keeps is in here: ours alone (0700).
  if (auto made = platform::ensure_private_dir(data_dir); !made)
    return fail("RUNTIME_DATA_DIR_FAILED", made.error().detail().empty() ? made.error().text : made.error().detail());

  static const platform::DataProtector protector;
  store::KekEnvironment env;
  env.data_protection = &protector;
  auto kek = store::load_platform_kek(data_dir / std::string(store::kKekFileName), env);
  if (!kek) return kek.error();

  // Stored values are written with UPSERT, which older SQLite lacks.
  if (auto lib = outbox::check_sqlite_library(); !lib) return lib.error();

  auto core = std::make_shared<RuntimeCore>();
  core->data_dir = data_dir;
  core->store = std::make_shared<store::EncryptedStore>(data_dir, std::move(kek.value()));
  core->keyring_path = store::device_keyring_path(data_dir);

  // A registry that did not load would answer nothing: the runtime does not start.
  core->registry = options.registry ? options.registry() : intents::shared_command_registry();
  if (!core->registry) return fail("COMMAND_REGISTRY_UNAVAILABLE");
  if (const auto& e = core->registry->load_error()) return fail(*e);

  // The stream endpoint is checked before anything is written to the store.
  auto transport = vospex::TransportClient::create(vospex::builtin_stream_endpoint());
  if (!transport) return transport.error();
  auto t = std::move(transport).value();
  core->stream = std::make_shared<stream::StreamCore>(
      core->store, std::make_shared<stream::StreamClient>(t),
      stream::StreamCoreParts{&core->session_epoch, &core->exchange_lock, &core->connect_lock,
                              &core->emission_delivery, &core->page_ready});
  core->stream->connect_realtime = [t]() { return stream::connect_realtime_transport(*t); };
  core->stream->outbox = std::make_shared<stream::StoreOutbox>(*core->stream);
  wire_retry(core);
  // Weak: the stream core is shared with the keeper and the dispatch
  // services and must not keep the runtime core alive.
  std::weak_ptr<RuntimeCore> weak = core;
  core->stream->reset_runtime_state = [weak]() -> Result<void> {
    auto c = weak.lock();
    if (!c) return {};
    {
      std::lock_guard lock(c->always_armed_mu);
      c->always_armed = {};
    }
    // A logout must not bring back the shares of the user who left.
    return share::reset_share_state(*c->share);
  };

  // A logout a previous run left half done is finished first; the runtime
  // then starts signed out, at epoch 1, without a backfill pass.
  auto recovered = stream::recover_logout_at_start(*core->stream);
  if (!recovered) return recovered.error();
  if (*recovered) {
    core->session_epoch.store(1);
  } else {
    if (auto r = bring_up_store(*core->store); !r) return r.error();
    if (database_existed)
      if (auto r = stream::load_persisted_session(*core->stream); !r) return r.error();
  }

  core->cpu_pool = std::make_shared<boost::asio::thread_pool>(2);
  intents::IntentContext& ic = core->intents;
  ic.registry = core->registry;
  ic.store = core->store;
  ic.data_dir = data_dir;
  ic.always_armed = {&core->always_armed_mu, &core->always_armed.enabled, &core->always_armed.mode};
  ic.share = core->share;
  ic.choose_save_path = std::move(options.choose_save_path);
  return core;
}

intents::DispatchEnv intent_env(const std::shared_ptr<RuntimeCore>& core) {
  intents::DispatchEnv env;
  if (!core) return env;
  env.context = std::shared_ptr<intents::IntentContext>(core, &core->intents);
  env.cpu_pool = core->cpu_pool;
  if (core->stream) {
    auto services = std::make_shared<stream::StreamServices>(core->stream);
    services->ceremony = intents::stream_auth_ceremony(core->stream, core->cpu_pool);
    env.remote = std::move(services);
  }
  return env;
}

namespace {

class AppFrameEmitter final : public stream::FrameEmitter {
 public:
  explicit AppFrameEmitter(platform::App& app) : app_(app) {}
  // Posts to the GTK loop and returns. The delivery key rides beside the
  // unchanged payload, so the page can acknowledge a frame whose numbers
  // JavaScript rewrote (5.0 -> 5).
  bool emit_stream_frame(const std::string& payload, const std::string& delivery_key) override {
    std::string meta;
    if (!delivery_key.empty()) meta = "{\"delivery_key\":\"" + delivery_key + "\"}";
    return app_.emit_with_meta("quorvel://stream-frame", payload, std::move(meta));
  }

 private:
  platform::App& app_;
};

}  // namespace

std::shared_ptr<stream::FrameEmitter> app_frame_emitter(platform::App& app) {
  return std::make_shared<AppFrameEmitter>(app);
}

boost::asio::awaitable<Result<Json>> resolve_core_intent(std::shared_ptr<RuntimeCore> core, Json payload) {
  return intents::resolve_intent(intent_env(core), std::move(payload));
}

}  // namespace quorvel::runtime
