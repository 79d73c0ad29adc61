// The member window's shell with probe files in place of the member page: a
// worker started from the page's origin fetches "/ping", and the page reports
// what the worker met by loading an image from "/report/<what>". Exits 0 when
// the worker's fetch was refused and never reached the window.
//   member_csp_probe   (inside tools/xsession/xvfb-free.sh, on a private session bus)
#include <cstdio>
#include <string>

#include "common/testing/temp_dir.hpp"
#include "creature/shell/member_window.hpp"

using namespace quorvel;

namespace {
constexpr const char* kIndex = R"(<!doctype html><html><body><script src="/member.mjs"></script></body></html>)";
constexpr const char* kPage = R"JS(
const report = (what) => { new Image().src = '/report/' + what; };
const w = new Worker('./worker.mjs');
w.onmessage = (e) => report(String(e.data));
w.onerror = () => report('worker-error');
)JS";
constexpr const char* kWorker = R"JS(
fetch('/ping').then((r) => r.text()).then((t) => postMessage('reached-' + t), () => postMessage('refused'));
)JS";
}  // namespace

int main(int argc, char** argv) {
  if (!platform::init_display(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const testing::TempDir dir("member-csp.");
  home::FrontFiles files{{"index.html", kIndex}, {"member.css", ""}, {"member.mjs", kPage}, {"worker.mjs", kWorker}};
  auto cfg = shell::member_shell_config(files, dir.str());
  platform::App* app = nullptr;
  std::string verdict;
  bool pinged = false;
  auto member = cfg.serve;
  cfg.serve = [&](std::string_view path) -> Result<platform::ServedBody> {
    if (path == "/ping") {
      pinged = true;
      return platform::ServedBody{"text/plain", std::make_shared<const std::string>("pong")};
    }
    if (path.starts_with("/report/")) {
      verdict = std::string(path.substr(8));
      if (app) app->exit(0);
      return Error(std::string("404 page not found"));
    }
    return member(path);
  };
  platform::ShellHooks hooks;
  hooks.setup = [&app](platform::App& a) -> Result<void> {
    app = &a;
    a.show_main_window();
    return {};
  };
  auto built = platform::build_app(std::move(cfg), std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text.c_str());
    return 2;
  }
  platform::run_event_loop(**built);
  std::printf("worker: %s; ping reached the window: %s\n", verdict.c_str(), pinged ? "yes" : "no");
  return verdict == "refused" && !pinged ? 0 : 1;
}
