#pragma once
// One stain overlay over a monitor's work area on X11: an override-redirect
// GTK popup with an RGBA visual that never takes focus. Clicks reach it only
// inside its input shape (the discs of the stains); a press holds the pointer
// by an explicit seat grab until release.
#include <functional>
#include <memory>
#include <vector>

#include "common/core/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace quorvel::stainview {

struct OverlayRect {
  int x = 0, y = 0, width = 0, height = 0;  // device pixels
};
struct OverlayDisc {
  double x = 0, y = 0, r = 0;  // device pixels, from the overlay's top-left
};
struct OverlayEvents {
  std::function<void()> press, release, grab_broken;
  // The server lost what the window showed: it must be drawn whole again.
  std::function<void()> exposed;
};

class StainOverlayWindow {
 public:
  // `scale` is the monitor's integer scale (GDK sizes are logical).
  static Result<std::unique_ptr<StainOverlayWindow>> open(OverlayRect work, int scale, OverlayEvents events);
  ~StainOverlayWindow();
  StainOverlayWindow(const StainOverlayWindow&) = delete;
  StainOverlayWindow& operator=(const StainOverlayWindow&) = delete;

  void show();
  void hide();
  void set_input(const std::vector<OverlayDisc>& discs);
  bool input_empty() const { return empty_; }
  void grab();
  void release_grab();
  // Directly below the top-level frame holding `client` (a window manager
  // reparents the creature's window into its frame), and again whenever the
  // window manager restacks its windows (which would push the overlay down).
  void restack_below(unsigned long client);
  unsigned long xid() const;
  int restacks() const { return restacks_; }

  // Internal: GTK signal handlers.
  const OverlayEvents& events() const { return events_; }
  void restacked_elsewhere(unsigned long window);

 private:
  StainOverlayWindow() = default;
  GtkWidget* window_ = nullptr;
  OverlayEvents events_;
  int scale_ = 1;
  bool empty_ = true, grabbed_ = false, following_ = false;
  unsigned long client_ = 0, xid_ = 0;
  int restacks_ = 0;
  void restack_now();
};

// The root's child that holds `window`: the frame a window manager made, or the window itself.
unsigned long toplevel_frame(void* display, unsigned long window);

}  // namespace quorvel::stainview
