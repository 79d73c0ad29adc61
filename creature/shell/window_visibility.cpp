// The creature window's visibility, the stage watch, the nursery panel and
// rest: a creature nobody can see costs next to nothing.
#include <chrono>
#include <cmath>

#include "creature/shell/creature_window.hpp"

namespace quorvel::shell {

// Brings output, drift, overlays and page in line with `minimized_` and `aside_`; either one hides
// the window. Callers change the flag first, then call this.
void CreatureWindow::settle_visibility() {
  if (minimized_ || aside_) {
    if (hidden_) return;
    hidden_ = true;
    close_output();
    stop_drift();
    if (hooks_.hide_eggs) hooks_.hide_eggs();
    if (hooks_.hide_stains) hooks_.hide_stains();
    show_page(false);
    return;
  }
  // The showing steps run on each call, but body and drift are restored only when coming out of
  // hiding.
  bool was_hidden = hidden_;
  hidden_ = false;
  open_output();
  wake();
  show_page(true);
  if (was_hidden && companion_.on() && companion_.collapsed()) back_on_stage();
}

void CreatureWindow::back_on_stage() {
  companion_.fit_body();
  if (companion_.panel()) grow_for_panel();
  start_drift();
}

void CreatureWindow::show_page(bool visible) { port_.show_page(visible); }

// The view offers no suspension: rest and wake have nothing to do.
void CreatureWindow::rest() {}
void CreatureWindow::wake() {}

void CreatureWindow::watch_stage() {
  bool aside = companion_.on() && companion_.collapsed() && port_.nobody_can_see();
  // Acts on a change only, so repeated looks do not hide or show the window again.
  if (aside == aside_) return;
  aside_ = aside;
  if (aside) port_.hide();
  else port_.show(false);
  settle_visibility();
}

// True means the text was a panel command, even if the panel then stayed as it was.
bool CreatureWindow::hear_panel(std::string_view text) {
  if (text == "panel:open") {
    open_panel();
    return true;
  }
  if (text == "panel:close") {
    close_panel();
    return true;
  }
  return false;
}

void CreatureWindow::open_panel() {
  if (!companion_.on() || !companion_.collapsed() || hidden_ || companion_.panel()) return;
  companion_.set_panel(true);
  grow_for_panel();
  port_.present();
}

void CreatureWindow::grow_for_panel() {
  // DPI = 96 x the window's integer scale.
  double dpi = 96.0 * std::max(1, port_.scale());
  // At scale 2 the dpi is 192 and the margin 896 pixels; counted on both sides, the box grows by
  // 1792.
  auto margin = static_cast<std::int32_t>(std::round(448.0 * dpi / 96.0));
  companion_.grow_around(companion_.box() + 2 * margin);
}

void CreatureWindow::close_panel() {
  if (!companion_.panel()) return;
  // Cleared even while hidden, so `back_on_stage` does not grow the window for a closed panel.
  companion_.set_panel(false);
  if (!companion_.on() || !companion_.collapsed() || hidden_) return;
  // While laying is still under way the window keeps room for it; if that growth fails, it shrinks
  // to the body.
  if (std::chrono::steady_clock::now() < companion_.laying_until()) {
    if (!companion_.grow_for_laying()) companion_.fit_body();
  } else {
    companion_.fit_body();
  }
}

}  // namespace quorvel::shell
