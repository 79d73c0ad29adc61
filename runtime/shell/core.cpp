#include "runtime/shell/core.hpp"

#include <system_error>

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

Result<std::shared_ptr<RuntimeCore>> open_runtime_core(const fs::path& data_dir) {
  auto core = std::make_shared<RuntimeCore>();
  core->data_dir = data_dir;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec || !fs::is_directory(data_dir, ec)) return fail("RUNTIME_DATA_DIR_FAILED", ec ? ec.message() : "not a folder");
  core->keyring_path = data_dir / "device-keyring.bin";
  core->send_budget.last_refill = std::chrono::steady_clock::now();
  return core;
}

}  // namespace quorvel::runtime
