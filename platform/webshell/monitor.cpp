/*
 * Fills a MonitorInfo from GDK, then on X11 asks RandR for the output's name and EDID. A failed
 * RandR lookup does not fail the call: the field stays empty, and GDK's model name stands in for a
 * missing output name.
 */
#include "platform/webshell/monitor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include "platform/desktop/edid.hpp"

namespace quorvel::platform {

std::optional<MonitorInfo> read_monitor(GdkMonitor* m) {
  if (!m) return std::nullopt;
  MonitorInfo info;
  info.scale = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const int s = info.scale;
  // GDK reports application pixels. At scale 2, a 1920x1080 monitor at x 1920 becomes 3840x2160 at
  // x 3840.
  info.geometry = {g.x * s, g.y * s, g.width * s, g.height * s};
  info.work_area = {w.x * s, w.y * s, w.width * s, w.height * s};
  if (GDK_IS_X11_MONITOR(m)) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_monitor_get_display(m));
    RROutput out = gdk_x11_monitor_get_output(m);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    if (res && out) {
      if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, out)) {
        info.name.assign(oi->name, static_cast<std::size_t>(oi->nameLen));
        XRRFreeOutputInfo(oi);
      }
      // True only looks the atom up; None means it does not exist on this server, so no output
      // carries it.
      Atom edid = XInternAtom(dpy, "EDID", True);
      if (edid != None) {
        unsigned char* data = nullptr;
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        // The length is in 32-bit units: 256 allows 1024 bytes. With format 8, n counts bytes.
        if (XRRGetOutputProperty(dpy, out, edid, 0, 256, False, False, AnyPropertyType, &type, &format, &n,
                                 &after, &data) == Success &&
            data) {
          if (format == 8) info.device_id = edid_device_id(data, n);
          XFree(data);
        }
      }
    }
    if (res) XRRFreeScreenResources(res);
  }
  if (info.name.empty())
    if (const char* model = gdk_monitor_get_model(m)) info.name = model;
  return info;
}

}  // namespace quorvel::platform
