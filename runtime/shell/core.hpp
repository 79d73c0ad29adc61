#pragma once
// The runtime's shared state, built once at setup and shared by every page
// command, the pipe server, the session keeper and the background threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/core/async_lock.hpp"
#include "common/core/json.hpp"
#include "common/core/locks.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/command_registry.hpp"
#include "runtime/intents/context.hpp"
#include "runtime/intents/dispatch.hpp"
#include "platform/webshell/app.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/outbox/retry.hpp"
#include "runtime/share/share_ingress.hpp"
#include "runtime/store/key_protector.hpp"
#include "runtime/stream/stream_core.hpp"

namespace quorvel::runtime {

struct AlwaysArmedState {
  bool enabled = false;
  std::uint32_t mode = 0;
};

struct RuntimeCore {
  std::filesystem::path data_dir;
  // The encrypted store; its key protector is the platform KEK.
  std::shared_ptr<store::EncryptedStore> store;
  // Device keyring location: the file in the data folder; its key protector
  // is the store's.
  std::filesystem::path keyring_path;

  std::mutex always_armed_mu;
  AlwaysArmedState always_armed;

  // The page's command vocabulary: the process's one instance, never changed.
  std::shared_ptr<const intents::CommandRegistry> registry;
  // Argon2id, PQ key derivations and keyring file work of the local routes
  // run here, so they never hold an executor thread.
  std::shared_ptr<boost::asio::thread_pool> cpu_pool;
  // What the local routes see of this core; its pointers lead into it.
  intents::IntentContext intents;

  // The share state: built empty; the desktop gives it no store location.
  std::shared_ptr<share::ShareIngress> share = std::make_shared<share::ShareIngress>();

  // The retry wake-up's timer and what its runs need; its thread starts on
  // demand and is stopped when the core goes.
  std::shared_ptr<outbox::RetryContext> retry = std::make_shared<outbox::RetryContext>();

  std::atomic<std::uint64_t> session_epoch{0};

  // Remote exchanges and transport connects: one holder each. The outbox's
  // drain lock and send budget are in the stream's outbox (`outbox()`).
  AsyncLock exchange_lock;
  AsyncLock connect_lock;

  // The page-readiness flag: written under the lock, read lock-free by the
  // retry wake-up.
  PoisonableMutex emission_delivery{"EMISSION_DELIVERY_LOCK_POISONED"};
  std::atomic<bool> page_ready{false};

  // The stream session with its transport client. Its locks, epoch and
  // readiness flag are the ones above; its page emitter is set by setup,
  // which has the application handle.
  std::shared_ptr<stream::StreamCore> stream;

  RuntimeCore() = default;
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  ~RuntimeCore();

  // The outbox services over this core's store and stream client.
  stream::StoreOutbox* outbox() const;
};

// Under the retry timer's lock: next generation, no deadline, wake the thread.
void disarm_retry_timer(RuntimeCore& core);

// The executor the retry runs go to: the application's shared one. Until it
// is bound a run fails and is re-armed.
void bind_retry_executor(RuntimeCore& core, boost::asio::any_io_executor executor);
// Disarms for good and waits for the retry thread to leave (also done when
// the core is destroyed).
void stop_retry_thread(RuntimeCore& core);

// What construction takes from outside; an empty member means the product's.
struct CoreOptions {
  std::function<std::shared_ptr<const intents::CommandRegistry>()> registry;  // shared_command_registry
  intents::SaveChooser choose_save_path;  // none: "run:output/file/save" fails
};

// Builds the core from the data folder; any failure is one error text.
Result<std::shared_ptr<RuntimeCore>> open_runtime_core(const std::filesystem::path& data_dir);
Result<std::shared_ptr<RuntimeCore>> open_runtime_core_with(const std::filesystem::path& data_dir,
                                                            CoreOptions options);

// The dispatch environment of the core's intents. The context shares the
// core's ownership, so a task in flight keeps the core alive.
intents::DispatchEnv intent_env(const std::shared_ptr<RuntimeCore>& core);

// Hands frames to the page as "quorvel://stream-frame" on the window thread;
// posting never waits for the page.
std::shared_ptr<stream::FrameEmitter> app_frame_emitter(platform::App& app);

// The body of the `resolve_intent` native command.
boost::asio::awaitable<Result<Json>> resolve_core_intent(std::shared_ptr<RuntimeCore> core, Json payload);

// The device identifier of the keyring, creating the keyring on first use.
Result<std::string> device_identity(RuntimeCore& core);

}  // namespace quorvel::runtime
