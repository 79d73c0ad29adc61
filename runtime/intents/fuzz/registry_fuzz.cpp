// The command registry on both sides. An odd first byte: the whole input is a
// registry document for the loader (a registry or its load error). An even
// one: the rest is what a page or a pipe caller sends to resolve_intent, read
// and answered by the device-side resolver against the built-in registry.
// The resolver here has no store (each SQLCipher open would dominate a run)
// and skips the recovery card routes, whose Argon2id costs a second a call.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/core/clock.hpp"
#include "runtime/intents/command_registry.hpp"
#include "runtime/intents/context.hpp"
#include "runtime/intents/native_result.hpp"
#include "runtime/intents/resolve_sync.hpp"

using namespace quorvel;
using namespace quorvel::intents;

namespace {

struct Device {
  std::mutex mu;
  bool armed = false;
  std::uint32_t mode = 0;
  ManualClock clock;
  IntentContext ctx;
  Device() {
    ctx.registry = shared_command_registry();
    ctx.share = std::make_shared<ShareState>();
    ctx.always_armed = {&mu, &armed, &mode};
    ctx.clock = &clock;
  }
};

// Two shares in the inbox, so acknowledgements meet known and unknown ids.
void refill_inbox(ShareState& share) {
  auto g = share.inbox_lock.lock();
  share.inbox.clear();
  for (const char* id : {"s-1", "s-2"}) {
    share::QuorvelShareEvent e;
    e.id = id;
    e.received_at = 1'700'000'000'000;
    share::QuorvelShareItem item;
    item.text = "shared";
    e.items.push_back(item);
    share.inbox.push_back(e);
  }
}

void call(Device& d, std::string_view text) {
  auto payload = parse_json_plain(text);
  if (!payload) return;
  auto request = read_resolve_payload(*payload);
  if (!request) return;
  const std::string& c = request->command;
  if (c == "run:auth/recovery-letter" || c == "run:auth/recovery-letter-keys") return;
  refill_inbox(*d.ctx.share);
  auto r = resolve_sync(d.ctx, c, request->params);
  NativeResult answer = r ? NativeResult::success(c, "native_resolver", std::move(*r))
                          : NativeResult::failure(c, "native_resolver", std::move(r).error().text);
  (void)write_native_result(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  if (data[0] & 1) {
    auto registry = load_command_registry(all);
    (void)registry.load_error();
    return 0;
  }
  static Device device;
  call(device, all.substr(1));
  return 0;
}
