#pragma once
// The stain renderer on OpenGL ES 3.0 through libepoxy. This file holds the
// headless form (EGL surfaceless, an RGBA8 framebuffer read back), which draws
// exactly what an overlay's surface would.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::stainview {

inline constexpr std::size_t kBlockFloats = 408;
inline constexpr std::size_t kBlockBytes = kBlockFloats * 4;

struct BlockLayout {
  int size = 0;
  int view = -1, cursor = -1, shape = -1, state = -1, fall = -1;
};

// A rectangle of target pixels, top-left origin, right and bottom exclusive.
struct PaintBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const PaintBox&) const = default;
};
// Every pixel a block can paint, clipped to the target: the bounds the quads
// form draws each part in.
PaintBox stain_paint_box(std::span<const float, kBlockFloats> block, std::uint32_t width, std::uint32_t height);
// What must be painted again when `now` follows `last` on a window: the parts
// that differ (time alone changes nothing) and every part that reaches into them.
PaintBox stain_changed_box(std::span<const float, kBlockFloats> last, std::span<const float, kBlockFloats> now,
                           std::uint32_t width, std::uint32_t height);

// Quads: one bounded quad per part, blended in order (cheap on a software
// rasteriser); full: one triangle over the target, every part per pixel.
enum class StainForm : unsigned char { quads, full };

class GlStainRenderer {
 public:
  static Result<std::unique_ptr<GlStainRenderer>> open_headless(std::uint32_t width, std::uint32_t height,
                                                                StainForm form = StainForm::quads);
  ~GlStainRenderer();
  GlStainRenderer(const GlStainRenderer&) = delete;
  GlStainRenderer& operator=(const GlStainRenderer&) = delete;

  // On X11: one context (GLX, an ES 3.0 profile, else GL 3.3 core) for every
  // overlay window sharing `window`'s visual; each draw presents on a window.
  static Result<std::unique_ptr<GlStainRenderer>> open_glx(void* x_display, unsigned long window,
                                                           StainForm form = StainForm::quads);
  // Where the server offers it, only what changed since the window's last
  // frame is cleared, drawn and copied to it.
  Result<void> draw_window(unsigned long window, std::uint32_t width, std::uint32_t height,
                           std::span<const float, kBlockFloats> block);
  // The window's contents are lost (mapped again, exposed, closed): its next
  // frame is drawn whole.
  void forget(unsigned long window);

  Result<void> draw(std::span<const float, kBlockFloats> block);
  // Waits until the drawn frame is done (for timing).
  void finish();
  // Premultiplied RGBA, top row first.
  std::vector<std::uint8_t> read_rgba();
  // "warp" on a software rasteriser, else "gpu".
  const std::string& backend() const { return backend_; }
  const std::string& renderer_name() const { return renderer_; }
  bool lost();
  BlockLayout layout() const;
  void close();

  // The stain shader under a version header, for checks outside GL.
  static std::string vertex_text(bool es, StainForm form = StainForm::quads);
  static std::string fragment_text(bool es, StainForm form = StainForm::quads);

 private:
  GlStainRenderer() = default;
  Result<void> build();
  bool current();

  void* display_ = nullptr;
  void* context_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  unsigned program_ = 0, ubo_ = 0, vao_ = 0, fbo_ = 0, colour_ = 0;
  bool robust_ = false, es_ = true;
  StainForm form_ = StainForm::quads;
  void* glx_display_ = nullptr;  // set for the X11 form
  Result<void> render(std::span<const float, kBlockFloats> block);
  bool copy_sub_ = false;                      // GLX_MESA_copy_sub_buffer
  std::map<unsigned long, std::array<float, kBlockFloats>> shown_;  // per window, its last frame
  std::string backend_ = "none", renderer_;
};

}  // namespace quorvel::stainview
