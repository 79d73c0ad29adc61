#pragma once
// The creature's tray item: its texts, its menu as plain data and what each
// choice does. The indicator itself is platform/creaturewindow's.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/creaturewindow/desktop_items.hpp"

namespace quorvel::shell {

struct TrayWords {
  std::string_view absorb, sound, close, egg_copied;
};
TrayWords tray_words(bool portuguese);
// Portuguese when the first of the user's language names begins with "pt".
bool ui_portuguese();
bool portuguese_language(std::string_view name);

using platform::TrayItem;
using platform::TrayItemKind;
using platform::TrayIcon;

// The nest's items (the mesh switch, a pending pairing, the devices); none
// until a nest exists.
using NestItems = std::function<std::vector<TrayItem>()>;
// A chosen id offered to the nest first; true when it was one of its items.
using NestChoice = std::function<bool(int id)>;

inline constexpr int kTrayClose = 2, kTrayAbsorb = 3, kTraySound = 4;

std::vector<TrayItem> tray_menu(bool absorbing, bool sound, const std::vector<TrayItem>& nest, bool portuguese);

struct TrayActions {
  NestChoice nest;
  std::function<void()> close;
  std::function<void(bool on)> set_absorbing, set_sound;
};
// What a chosen id does with the states the menu showed.
void tray_choice(int id, bool absorbing, bool sound, const TrayActions& act);

// The tray as the window uses it.
class Tray {
 public:
  Tray(TrayIcon& icon, TrayActions actions, NestItems nest_items = {}, bool portuguese = ui_portuguese());
  ~Tray();
  // Call whenever absorbing, sound or the nest changed.
  void refresh(bool absorbing, bool sound);
  void tell_balloon(std::string_view text) { icon_.balloon(text); }
  bool absorbing() const { return absorbing_; }
  bool sound() const { return sound_; }

 private:
  TrayIcon& icon_;
  TrayActions act_;
  NestItems nest_items_;
  bool portuguese_;
  bool absorbing_ = false, sound_ = true;
};

}  // namespace quorvel::shell
