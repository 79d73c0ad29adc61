#pragma once
// The stain layer's ports on this desktop: monitors and the cursor from GDK,
// overlay windows on X11. Press, release and a broken grab of an overlay go
// to the layer given by `attach`.
#include <string>

#include "creature/desk/stain_layer.hpp"

namespace quorvel::desk {

class GdkMonitors final : public MonitorProvider {
 public:
  std::vector<StainMonitor> monitors() override;
  // GDK falls back to the nearest monitor.
  std::optional<std::string> monitor_at(ScreenPoint p) override;
};

class GdkPointer final : public CursorSource {
 public:
  ScreenPoint cursor() override;
};

class X11Overlays final : public OverlayPort {
 public:
  // `creature` is the creature window's X id: overlays stay below its frame.
  explicit X11Overlays(unsigned long creature) : creature_(creature) {}
  void attach(StainLayer* layer) { layer_ = layer; }
  Result<std::unique_ptr<OverlayWindow>> open(const StainMonitor& monitor) override;

 private:
  unsigned long creature_ = 0;
  StainLayer* layer_ = nullptr;
};

// The GPU renderer on the overlays' windows; its context is made with the
// first overlay (it needs that window's visual).
class GlxRenderer final : public RendererPort {
 public:
  Result<std::unique_ptr<RenderDevice>> open() override;
};

}  // namespace quorvel::desk
