// The eye's camera and sight on a real X server (run under Xvfb 1920x1080x24).
#include <gtest/gtest.h>

#include "creature/desk/sight.hpp"
#include "creature/desk/sight_checks.hpp"
#include "platform/screen/camera.hpp"
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

using namespace quorvel;

namespace {

// Paints the root window directly: no window manager or compositor between.
class Root {
 public:
  Root() : d_(XOpenDisplay(nullptr)) {}
  ~Root() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

desk::Capture capture_of(const platform::ScreenShot& s, desk::Rect self = {}) {
  return {s.pixels, s.width, s.height, s.stride, self};
}

TEST(ScreenSight, RedAndBlueHalvesAndAGreyScreen) {
  Root root;
  ASSERT_TRUE(root.ok()) << "needs an X display";
  auto cam = platform::Camera::open();
  ASSERT_TRUE(cam.ok()) << cam.error().text;
  EXPECT_TRUE((*cam)->shared_memory());
  root.fill(0, 0, 960, 1080, 0xff0000);
  root.fill(960, 0, 960, 1080, 0x0000ff);
  auto shot = (*cam)->capture(0, 0, 1920, 1080);
  ASSERT_TRUE(shot.ok()) << shot.error().text;
  EXPECT_EQ(shot->pixels[2], 255);  // B, G, R, X
  desk::Eye eye;
  auto seen = eye.look({}, capture_of(*shot));
  desk::expect_red_and_blue_halves(seen);

  root.fill(0, 0, 1920, 1080, 0x808080);
  // The creature's own window: whatever it shows is never seen.
  root.fill(100, 100, 300, 300, 0x00ff00);
  auto grey = (*cam)->capture(0, 0, 1920, 1080);
  ASSERT_TRUE(grey.ok());
  auto g = eye.look({}, capture_of(*grey, {90, 90, 420, 420}));
  EXPECT_TRUE(g.colors.empty());
  EXPECT_NEAR(g.light, 128 / 255.0, 1e-9);

  // An area of its own size reuses the segment; a new size makes another.
  auto part = (*cam)->capture(960, 540, 100, 50);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->width, 100);
  EXPECT_EQ((*cam)->capture(0, 0, 0, 10).error().text, "empty capture area");
  // Outside the screen is an X error: the glance fails, the process goes on.
  EXPECT_FALSE((*cam)->capture(1900, 1000, 100, 100).ok());
  EXPECT_TRUE((*cam)->capture(0, 0, 1920, 1080).ok());
}

}  // namespace
