#pragma once
// What the device-side routes read and write of the runtime core. The shell
// fills it from its RuntimeCore; tests build one around a temporary folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/locks.hpp"
#include "runtime/intents/command_registry.hpp"
#include "runtime/intents/module_fetch.hpp"
#include "runtime/intents/output_save.hpp"
#include "runtime/intents/task_runner.hpp"
#include "runtime/share/share_ingress.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::intents {

// The always-armed watch record of the runtime core, guarded by its mutex.
struct AlwaysArmedView {
  std::mutex* mu = nullptr;
  bool* enabled = nullptr;
  std::uint32_t* mode = nullptr;
};

// Under the record's lock: enabled false, mode 0.
void disarm_always_armed(const AlwaysArmedView& view);

// The runtime's share state. On the desktop nothing adds events and it has
// no store location, so the inbox stays empty; hosts that receive shares
// give it a location and fill the inbox.
using ShareState = share::ShareIngress;

struct IntentContext {
  std::shared_ptr<const CommandRegistry> registry;
  std::shared_ptr<store::EncryptedStore> store;
  // The folder of the device keyring (the runtime's data folder); the
  // keyring is sealed with the store's key protector.
  std::filesystem::path data_dir;
  AlwaysArmedView always_armed;
  std::shared_ptr<ShareState> share;
  const Clock* clock = nullptr;  // system clock when null
  // Task policies: no anchor in the product, so no module is ever fetched.
  const TaskTrustAnchor* task_anchor = nullptr;
  ModuleFetchOptions module_fetch;
  // The save dialog of "run:output/file/save"; without one the command fails.
  SaveChooser choose_save_path;

  std::int64_t now_ms() const { return clock ? clock->now_ms() : system_clock().now_ms(); }
};

}  // namespace quorvel::intents
