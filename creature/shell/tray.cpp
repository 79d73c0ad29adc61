/*
 * Builds the tray menu as plain data and turns a chosen id into a call. A choice reaches the
 * handler that Tray's constructor puts on the icon, which updates the kept states, passes the id
 * to tray_choice() and sends a rebuilt menu back to the icon. The icon must outlive the Tray,
 * whose destructor removes the handler.
 */
#include "creature/shell/tray.hpp"

#include <glib.h>

namespace quorvel::shell {

TrayWords tray_words(bool portuguese) {
  if (portuguese)
    return {"Absorver a tela", "Som", "Fechar o Brindlow", "convite do ovo copiado. cole para quem vai cuidar dele."};
  return {"Absorb the screen", "Sound", "Close Brindlow", "egg invitation copied. paste it to whoever will care for it."};
}

bool portuguese_language(std::string_view name) { return name.starts_with("pt"); }

bool ui_portuguese() {
  const gchar* const* names = g_get_language_names();
  return names && names[0] && portuguese_language(names[0]);
}

std::vector<TrayItem> tray_menu(bool absorbing, bool sound, const std::vector<TrayItem>& nest, bool portuguese) {
  auto w = tray_words(portuguese);
  std::vector<TrayItem> items;
  items.push_back({kTrayAbsorb, TrayItemKind::check, std::string(w.absorb), absorbing});
  items.push_back({kTraySound, TrayItemKind::check, std::string(w.sound), sound});
  int devices = 0;
  // Ids below 100 skip the counter, so with 40 devices the first 32 stay, the other 8 drop out and
  // the remaining nest items are kept.
  for (const auto& n : nest) {
    // At most 32 devices, from id 100.
    if (n.id >= 100 && ++devices > 32) continue;
    items.push_back(n);
  }
  items.push_back({0, TrayItemKind::separator, "", false});
  items.push_back({kTrayClose, TrayItemKind::plain, std::string(w.close), false});
  return items;
}

void tray_choice(int id, bool absorbing, bool sound, const TrayActions& act) {
  // Id 0 marks entries that are not choices, such as the separator.
  if (id == 0) return;
  if (act.nest && act.nest(id)) return;
  if (id == kTrayClose) {
    if (act.close) act.close();
  } else if (id == kTrayAbsorb) {
    if (act.set_absorbing) act.set_absorbing(!absorbing);
  } else if (id == kTraySound) {
    if (act.set_sound) act.set_sound(!sound);
  }
}

Tray::Tray(TrayIcon& icon, TrayActions actions, NestItems nest_items, bool portuguese)
    : icon_(icon), act_(std::move(actions)), nest_items_(std::move(nest_items)), portuguese_(portuguese) {
  icon_.chosen = [this](int id) {
    // Keeps the states from before the flip, since tray_choice() inverts them itself: with sound
    // on, sound_ becomes false and set_sound also gets false.
    bool absorbing = absorbing_, sound = sound_;
    if (id == kTrayAbsorb) absorbing_ = !absorbing_;
    if (id == kTraySound) sound_ = !sound_;
    tray_choice(id, absorbing, sound, act_);
    refresh(absorbing_, sound_);
  };
}

Tray::~Tray() { icon_.chosen = nullptr; }

void Tray::refresh(bool absorbing, bool sound) {
  absorbing_ = absorbing;
  sound_ = sound;
  icon_.set_menu(tray_menu(absorbing_, sound_, nest_items_ ? nest_items_() : std::vector<TrayItem>{}, portuguese_));
}

}  // namespace quorvel::shell
