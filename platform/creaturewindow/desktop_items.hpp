#pragma once
// The creature's other things on the desktop: egg windows beside its own
// window, the clipboard, notices and the tray item. GTK implementations are
// in desktop_items_gtk.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::platform {

using EggHandle = std::uint64_t;

// Small windows that are never managed, focused or listed, on the window thread.
class EggWindows {
 public:
  virtual ~EggWindows() = default;
  // Hidden until its first paint; clicks arrive through `clicked`.
  virtual Result<EggHandle> create(std::int32_t x, std::int32_t y, std::int32_t side) = 0;
  // `bgra`: side rows of side x 4 premultiplied bytes.
  virtual void paint(EggHandle h, const std::uint8_t* bgra, std::int32_t side, std::int32_t x, std::int32_t y,
                     std::uint8_t alpha, bool show) = 0;
  virtual void hide(EggHandle h) = 0;
  virtual void destroy(EggHandle h) = 0;
  // Puts a secret text on the clipboard, marked for managers to skip.
  virtual Result<void> copy_secret(std::string_view text) = 0;
  std::function<void(EggHandle)> clicked;
};

enum class TrayItemKind { check, plain, grayed, separator };
struct TrayItem {
  int id = 0;
  TrayItemKind kind = TrayItemKind::plain;
  std::string label;
  bool checked = false;
  bool operator==(const TrayItem&) const = default;
};

// The item on the desktop's status area.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_menu(const std::vector<TrayItem>& items) = 0;
  // A short notice; it replaces the previous one.
  virtual void balloon(std::string_view text) = 0;
  std::function<void(int id)> chosen;
};

// "quorvel-brindlow" with the carried PNG as its icon, written in `icon_dir`
// (made if missing; empty: a temporary folder removed with the icon); nothing
// without GTK.
std::unique_ptr<TrayIcon> make_tray_icon(const std::string& icon_png, const std::string& icon_dir);

}  // namespace quorvel::platform
