#pragma once
// A device context around a temporary data folder, for the route tests.
#include <memory>
#include <mutex>

#include "runtime/intents/context.hpp"
#include "runtime/store/device_keyring.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::intents::testing {

struct TestDevice {
  store::testing::TempDir dir;
  std::shared_ptr<store::PlatformKek> kek = store::testing::fixed_kek(0x37);
  ManualClock clock{1'750'000'000'000};
  std::mutex armed_mu;
  bool armed_enabled = false;
  std::uint32_t armed_mode = 0;
  IntentContext ctx;

  TestDevice() {
    ctx.registry = shared_command_registry();
    ctx.store = std::make_shared<store::EncryptedStore>(dir.path, kek, nullptr, &clock);
    ctx.data_dir = dir.path;
    ctx.always_armed = {&armed_mu, &armed_enabled, &armed_mode};
    ctx.share = std::make_shared<ShareState>();
    ctx.clock = &clock;
  }
  // Creates the device keyring.
  store::DeviceKeyring make_keyring() { return store::new_registration_identity(dir.path, *kek).value(); }
};

}  // namespace quorvel::intents::testing
