/*
 * Copies rectangles of the root window over a private X connection, reusing one shared-memory
 * image while the size stays the same and using plain XGetImage when sharing fails. X errors
 * arrive late and go to one process-wide handler, so each open camera claims one of eight slots in
 * which its errors are counted. capture() syncs and compares that count with the earlier one to
 * learn whether its requests worked.
 */
#include "platform/screen/camera.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <mutex>

namespace quorvel::platform {

namespace {

// Xlib's default handler exits the process: errors on a camera's connection
// are noted instead, others go to whatever handler was there (GDK's).
std::mutex handler_mu;
XErrorHandler previous_handler = nullptr;
std::atomic<Display*> camera_displays[8];
std::atomic<int> camera_errors[8];

int on_x_error(Display* d, XErrorEvent* e) {
  for (int i = 0; i < 8; ++i) {
    if (camera_displays[i].load() == d) {
      camera_errors[i].fetch_add(1);
      return 0;
    }
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

int claim_slot(Display* d) {
  std::lock_guard<std::mutex> g(handler_mu);
  XErrorHandler was = XSetErrorHandler(on_x_error);
  // When the handler is already installed, the call returns on_x_error itself; storing that as the
  // previous one would make it call itself without end.
  if (was != on_x_error) previous_handler = was;
  for (int i = 0; i < 8; ++i) {
    Display* empty = nullptr;
    if (camera_displays[i].compare_exchange_strong(empty, d)) {
      // A slot may be reused, so the count of its former display is cleared.
      camera_errors[i] = 0;
      return i;
    }
  }
  return -1;
}

}  // namespace

struct Camera::Impl {
  Display* display = nullptr;
  int slot = -1;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  int width = 0, height = 0;
  int errors() const { return camera_errors[slot].load(); }
};

Result<std::unique_ptr<Camera>> Camera::open(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return fail("no screen connection");
  std::unique_ptr<Camera> c(new Camera());
  c->impl_ = std::make_unique<Impl>();
  c->impl_->display = d;
  c->impl_->slot = claim_slot(d);
  if (c->impl_->slot < 0) {
    XCloseDisplay(d);
    // Keeps the destructor from closing the display again and from using slot -1 as an index.
    c->impl_->display = nullptr;
    return fail("too many screen connections");
  }
  c->shm_ok_ = XShmQueryExtension(d);
  return c;
}

void Camera::drop_image() {
  auto& m = *impl_;
  if (m.attached) {
    XShmDetach(m.display, &m.shm);
    // Waits until the server has let go of the segment before the memory is unmapped.
    XSync(m.display, False);
    m.attached = false;
  }
  if (m.image) XDestroyImage(m.image);  // frees the data of a plain image
  if (m.shm.shmaddr && m.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(m.shm.shmaddr);
  m.image = nullptr;
  m.shm = {};
  m.width = m.height = 0;
}

Camera::~Camera() {
  if (!impl_ || !impl_->display) return;
  drop_image();
  XCloseDisplay(impl_->display);
  // Released after the close, so errors that arrive while closing are still counted here and not
  // passed on.
  camera_displays[impl_->slot].store(nullptr);
}

Result<ScreenShot> Camera::capture(int x, int y, int width, int height) {
  if (width < 1 || height < 1) return fail("empty capture area");
  auto& m = *impl_;
  Display* d = m.display;
  Window root = DefaultRootWindow(d);
  int before = m.errors();
  if (shm_ok_ && (m.width != width || m.height != height || !m.attached)) {
    drop_image();
    int screen = DefaultScreen(d);
    m.image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                              nullptr, &m.shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
    bool ok = m.image != nullptr;
    if (ok) {
      // Sized by the image's own row length: 1920 x 1080 at 32 bits is 7680 * 1080 = 8294400
      // bytes.
      m.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(m.image->bytes_per_line) * height, IPC_CREAT | 0600);
      ok = m.shm.shmid >= 0;
    }
    if (ok) {
      m.shm.shmaddr = m.image->data = static_cast<char*>(shmat(m.shm.shmid, nullptr, 0));
      m.shm.readOnly = False;
      ok = m.shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &m.shm);
      // A refused attach shows up only as an X error, so the sync must come before the count is
      // compared below.
      XSync(d, False);
      // Removed at once: the segment goes with the last detach, even after a crash.
      shmctl(m.shm.shmid, IPC_RMID, nullptr);
      ok = ok && m.errors() == before;
      m.attached = ok;
    }
    if (!ok) {
      // A remote display, or no room for the segment: copies from now on.
      if (m.image) m.image->data = nullptr;
      drop_image();
      shm_ok_ = false;
      // Taken again, or the failed attach would be blamed on the plain copy that follows.
      before = m.errors();
    } else {
      m.width = width;
      m.height = height;
    }
  }
  if (shm_ok_) {
    // An area reaching outside the screen is an X error too, and fails here.
    if (!XShmGetImage(d, root, m.image, x, y, AllPlanes) || (XSync(d, False), m.errors() != before))
      return fail("the screen could not be copied");
  } else {
    drop_image();
    m.image = XGetImage(d, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    XSync(d, False);
    if (!m.image || m.errors() != before) return fail("the screen could not be copied");
  }
  XImage* im = m.image;
  // These tests guarantee the byte order promised by ScreenShot: the pixel 0x00112233 lies in
  // memory as 33 22 11 00, which is blue, green, red, unused.
  if (im->bits_per_pixel != 32 || im->byte_order != LSBFirst || im->red_mask != 0xff0000 ||
      im->green_mask != 0xff00 || im->blue_mask != 0xff)
    return fail("unsupported screen format");
  return ScreenShot{reinterpret_cast<const std::uint8_t*>(im->data), width, height,
                    static_cast<std::size_t>(im->bytes_per_line)};
}

}  // namespace quorvel::platform
