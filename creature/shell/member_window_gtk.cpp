// The member window on the web-view shell: the page from memory on its own
// scheme, its requests through the window's bridge, no tray.
#include <atomic>
#include <thread>

#include "common/core/stop_signals.hpp"
#include "creature/shell/member_window.hpp"
#include "platform/webshell/webshell.hpp"

namespace quorvel::shell {

Result<void> run_member(nest::MemberStore store, const home::FrontFiles& files, std::string data_dir,
                        std::string name, std::string address, bool stop_on_signals) {
  std::atomic<platform::App*> window{nullptr};
  // The client's news reaches the page on the window thread (emit posts it there).
  MemberDesk desk(std::move(store), std::move(name), std::move(address), [&window](std::string message) {
    if (auto* w = window.load()) w->emit(std::string(kMemberHearEvent), std::move(message));
  });

  auto cfg = member_shell_config(files, std::move(data_dir));

  platform::ShellHooks hooks;
  hooks.setup = [&window, stop_on_signals](platform::App& app) -> Result<void> {
    window = &app;
    app.show_main_window();
    if (stop_on_signals) {
      // Left waiting when the window closes first: the process ends right after.
      std::thread([&app] {
        wait_stop_signal();
        app.post([&app] { app.exit(0); });
      }).detach();
    }
    return {};
  };
  hooks.invoke = [&desk](platform::App&, platform::NativeCall& call) {
    if (call.name != kMemberSay) return false;
    auto args = Json::parse(call.args_json, nullptr, false);
    auto text_of = [&](const char* key) {
      auto it = args.is_object() ? args.find(key) : args.end();
      return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto r = desk.say(text_of("op"), text_of("text"));
    if (r) call.resolve("null");
    else call.reject(r.error().text);
    return true;
  };

  auto app = platform::build_app(std::move(cfg), std::move(hooks));
  if (!app) return Error("a janela do membro nao abriu: " + app.error().text);
  platform::run_event_loop(**app);
  // The client's link closes with "closed" before the view goes; its last news has no page.
  window = nullptr;
  desk.stop();
  return {};
}

}  // namespace quorvel::shell
