/*
 * Draws up to 48 stain records, a hose and four falls with one GL program, whose input is a block
 * of floats uploaded as a uniform buffer. It runs either on a surfaceless EGL context drawing into
 * a renderbuffer or on a GLX context drawing into X windows; a set glx_display_ marks the second.
 * For windows it can remember the last block shown and repaint only the box that differs. The box
 * functions repeat the shader's geometry on the CPU, so part sizes must change in both places
 * together.
 */
#include "platform/stainview/gl_renderer.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/stainview/stain_shader.hpp"

namespace quorvel::stainview {
namespace {

std::string gl_error_text(GLenum e) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "GL error %#x", static_cast<unsigned>(e));
  return buf;
}

// On success the caller owns the shader; on failure it is deleted here and the compiler's log
// becomes the error text.
Result<GLuint> compile(GLenum kind, const std::string& text, const char* name) {
  GLuint s = glCreateShader(kind);
  const char* src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetShaderInfoLog(s, sizeof log - 1, nullptr, log);
    glDeleteShader(s);
    return Error(std::string("shader ") + name + ": " + log);
  }
  return s;
}

}  // namespace

namespace {

using Block = std::span<const float, kBlockFloats>;
// Parts 49 to 52 are the falls. As read below, the block holds the record count at 3, the hose's
// free end at 4 and 5, its flow at 6 and the pulled record's index at 7. Then come four floats for
// each of 48 records from 8 (x, y, radius first), four more for each from 200 (8 + 4 * 48), and
// four for each fall from 392.
constexpr int kHosePart = 48, kFallPart = 49, kParts = 53;

// A count of 60 gives 48, and zero, a negative number or NaN gives 0, so the indices built from it
// stay inside the record arrays.
int record_count(Block b) { return b[3] > 0 ? static_cast<int>(std::min(b[3], 48.0f)) : 0; }
// There is a hose only when the pulled index names a live record and the flow is above 0.01; an
// index of -1 means none.
bool hose_drawn(Block b) {
  const int pulled = static_cast<int>(b[7]);
  return pulled >= 0 && pulled < record_count(b) && b[6] > 0.01f;
}

PaintBox clipped(float x0, float y0, float x1, float y1, std::uint32_t width, std::uint32_t height) {
  // A pixel is painted when its centre lies in the shader's quad (itself one
  // pixel wider than the part); one more on each side covers rounding.
  auto clip = [](float v, std::uint32_t max) { return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(max))); };
  // Boxes are half-open: x from 10.3 to 20.6 gives 10 - 2 = 8 and 21 + 2 = 23, so columns 8 to 22.
  PaintBox box{clip(std::floor(x0) - 2, width), clip(std::floor(y0) - 2, height), clip(std::ceil(x1) + 2, width),
               clip(std::ceil(y1) + 2, height)};
  // A part wholly off the surface is clamped to no area and becomes the default box.
  return box.empty() ? PaintBox{} : box;
}

// The vertex shader's bounds of one part: records 0..47, the hose, four falls.
PaintBox part_box(Block b, int part, std::uint32_t width, std::uint32_t height) {
  const int n = record_count(b), pulled = static_cast<int>(b[7]);
  if (part < kHosePart) {
    if (part >= n) return {};
    const float* s = &b[8 + 4 * part];
    const float r = std::max(s[2], 0.001f);
    // How far a record paints from its centre, in pixels. For radius 10 that is 15.166 at rest and
    // 19.666 while pulled, and 10 * 1.9 + 13 = 32 when its fourth state value is above 0.
    const float reach =
        b[200 + 4 * part + 3] > 0 ? r * 1.9f + 13 : (part == pulled ? r * (1.5166f + 0.45f) : r * 1.5166f);
    return clipped(s[0] - reach, s[1] - reach, s[0] + reach, s[1] + reach, width, height);
  }
  if (part == kHosePart) {
    if (!hose_drawn(b)) return {};
    const float* s = &b[8 + 4 * pulled];
    // The box spans the pulled record's centre and the free end, widened for the hose's thickness:
    // radius 40 at flow 1 gives 0.2 * 40 + 2 = 10 pixels.
    const float pad = 0.2f * s[2] * b[6] + 2;
    return clipped(std::min(s[0], b[4]) - pad, std::min(s[1], b[5]) - pad, std::max(s[0], b[4]) + pad,
                   std::max(s[1], b[5]) + pad, width, height);
  }
  const float* f = &b[392 + 4 * (part - kFallPart)];
  // Written as a negation so that NaN also counts as no fall.
  if (!(f[3] > 0)) return {};
  const float rr = std::max(f[2], 1.0f);
  // A fall is taller than wide: a radius of 31 reaches 31 pixels sideways and 50 up and down.
  return clipped(f[0] - rr, f[1] - rr / 0.62f, f[0] + rr, f[1] + rr / 0.62f, width, height);
}

PaintBox joined(const PaintBox& a, const PaintBox& b) {
  // An empty box must not take part in the minimum, or its zeros would stretch the result to the
  // top left corner.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
bool meets(const PaintBox& a, const PaintBox& b) {
  // Boxes that only touch share no pixel: columns 0 to 9 and 10 to 19 have x1 = 10 and x0 = 10,
  // and don't meet.
  return !a.empty() && !b.empty() && a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// A record looks the same in two blocks when its eight values are equal and,
// pulled in one, it is pulled alike in the other (same cursor and flow).
bool same_record(Block a, int i, Block b, int j) {
  for (int c = 0; c < 4; ++c)
    if (a[8 + 4 * i + c] != b[8 + 4 * j + c] || a[200 + 4 * i + c] != b[200 + 4 * j + c]) return false;
  const bool pa = static_cast<int>(a[7]) == i, pb = static_cast<int>(b[7]) == j;
  if (pa != pb) return false;
  return !pa || (a[4] == b[4] && a[5] == b[5] && a[6] == b[6]);
}
// Looks for the record at any index, so one that merely moved up because an earlier record was
// removed counts as unchanged.
bool kept_in(Block a, int i, Block b) {
  for (int j = 0; j < record_count(b); ++j)
    if (same_record(a, i, b, j)) return true;
  return false;
}

// True for a record inside the count whose fourth state value isn't above 0 and whose first is at
// least 0.5. The hose answers true even when it isn't drawn; its box is then empty and meets
// nothing.
bool moves_with_clock(Block b, int part) {
  if (part < kHosePart) return part < record_count(b) && !(b[200 + 4 * part + 3] > 0) && b[200 + 4 * part] >= 0.5f;
  return part == kHosePart;
}

}  // namespace

PaintBox stain_paint_box(std::span<const float, kBlockFloats> b, std::uint32_t width, std::uint32_t height) {
  PaintBox all;
  for (int p = 0; p < kParts; ++p) all = joined(all, part_box(b, p, width, height));
  return all;
}

// Gives the box that must be repainted to turn the picture of `last` into that of `now`. Records
// that are new or altered add the place where they are, and those gone or altered add the place
// where they were, so their old pixels get cleared. An empty result means no part changed.
PaintBox stain_changed_box(std::span<const float, kBlockFloats> last, std::span<const float, kBlockFloats> now,
                           std::uint32_t width, std::uint32_t height) {
  PaintBox changed;
  for (int i = 0; i < record_count(now); ++i)
    if (!kept_in(now, i, last)) changed = joined(changed, part_box(now, i, width, height));
  for (int i = 0; i < record_count(last); ++i)
    if (!kept_in(last, i, now)) changed = joined(changed, part_box(last, i, width, height));
  // Unchanged when neither block draws the hose, or when both do with the same end, flow and
  // pulled record. The index now[7] is used only after hose_drawn has shown it valid.
  const bool hose_same = hose_drawn(now) == hose_drawn(last) &&
                         (!hose_drawn(now) || (now[4] == last[4] && now[5] == last[5] && now[6] == last[6] &&
                                               kept_in(now, static_cast<int>(now[7]), last)));
  for (int p = kHosePart; p < kParts; ++p) {
    bool same = p == kHosePart ? hose_same : true;
    for (int c = 0; p != kHosePart && c < 4; ++c) same = same && now[392 + 4 * (p - kFallPart) + c] == last[392 + 4 * (p - kFallPart) + c];
    // Takes both the new and the old place, since a part that moved has to be drawn in one and
    // wiped from the other.
    if (!same) changed = joined(changed, joined(part_box(now, p, width, height), part_box(last, p, width, height)));
  }
  // A part whose look moves with the clock (a liquid or gas stain, the hose)
  // reaching into the box is painted again whole, so it shows no seam.
  for (bool grew = !changed.empty(); grew;) {
    grew = false;
    for (int p = 0; p < kParts; ++p) {
      if (!moves_with_clock(now, p)) continue;
      const PaintBox b = part_box(now, p, width, height);
      if (meets(b, changed) && joined(changed, b) != changed) {
        changed = joined(changed, b);
        grew = true;
      }
    }
  }
  return changed;
}

namespace {
std::string header(bool es, StainForm form) {
  // GLSL wants #version ahead of everything else, and QUADS has to be defined before the shared
  // block and the stage's text that follow it.
  return std::string(es ? "#version 300 es\n" : "#version 330 core\n") +
         (form == StainForm::quads ? "#define QUADS 1\n" : "") + std::string(kStainBlock);
}
}  // namespace

std::string GlStainRenderer::vertex_text(bool es, StainForm form) {
  return header(es, form) + std::string(kStainVertex);
}
std::string GlStainRenderer::fragment_text(bool es, StainForm form) {
  return header(es, form) + std::string(kStainFragment);
}

Result<std::unique_ptr<GlStainRenderer>> GlStainRenderer::open_headless(std::uint32_t width, std::uint32_t height,
                                                                       StainForm form) {
  std::unique_ptr<GlStainRenderer> r(new GlStainRenderer());
  r->form_ = form;
  r->width_ = width;
  r->height_ = height;
  // Checked first because eglGetPlatformDisplayEXT may be called only where these client
  // extensions exist.
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless") ||
      !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base"))
    return Error("no OpenGL ES 3.0 device");
  EGLDisplay dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) return Error("no OpenGL ES 3.0 device");
  // Stored at once, so when a later step fails, the destructor's close() cleans up after it.
  r->display_ = dpy;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return Error("no OpenGL ES 3.0 device");
  const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint n = 0;
  // No window or pbuffer is ever made, so a missing config isn't fatal: the colour format comes
  // from the RGBA8 renderbuffer, and the context is tried without a config.
  if (!eglChooseConfig(dpy, config_attrs, &config, 1, &n) || n < 1) config = EGL_NO_CONFIG_KHR;
  const EGLint ctx_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
  EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, ctx_attrs);
  if (ctx == EGL_NO_CONTEXT) return Error("no OpenGL ES 3.0 device");
  r->context_ = ctx;
  if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) return Error("no OpenGL ES 3.0 device");
  if (auto b = r->build(); !b.ok()) return std::move(b).error();
  return r;
}

// Needs a current context. Each object goes into its member as it is made, so an early return
// leaves nothing for the caller to free beyond the renderer itself.
Result<void> GlStainRenderer::build() {
  const char* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  renderer_ = name ? name : "";
  // Mesa's two software rasterisers are reported as "warp"; any other name, even an empty one, as
  // "gpu".
  backend_ = renderer_.find("llvmpipe") != std::string::npos || renderer_.find("softpipe") != std::string::npos
                 ? "warp" : "gpu";
  // Where glGetGraphicsResetStatus exists: ES 3.2, GL 4.5 or KHR_robustness.
  robust_ = epoxy_has_gl_extension("GL_KHR_robustness") ||
            epoxy_gl_version() >= (epoxy_is_desktop_gl() ? 45 : 32);
  auto vs = compile(GL_VERTEX_SHADER, vertex_text(es_, form_), "vs");
  if (!vs.ok()) return std::move(vs).error();
  auto fs = compile(GL_FRAGMENT_SHADER, fragment_text(es_, form_), "ps");
  if (!fs.ok()) {
    glDeleteShader(*vs);
    return std::move(fs).error();
  }
  program_ = glCreateProgram();
  glAttachShader(program_, *vs);
  glAttachShader(program_, *fs);
  glLinkProgram(program_);
  // An attached shader is only marked for deletion and lives on until the program goes, so both
  // can be given up here whether or not the link worked.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetProgramInfoLog(program_, sizeof log - 1, nullptr, log);
    return Error(std::string("shader link: ") + log);
  }
  const GLuint block = glGetUniformBlockIndex(program_, "field");
  if (block == GL_INVALID_INDEX) return Error("shader link: no field block");
  glUniformBlockBinding(program_, block, 0);
  glGenBuffers(1, &ubo_);
  glBindBuffer(GL_UNIFORM_BUFFER, ubo_);
  // Only reserves the storage; render() fills it anew for each frame.
  glBufferData(GL_UNIFORM_BUFFER, kBlockBytes, nullptr, GL_DYNAMIC_DRAW);
  // No vertex attributes are set, but a core profile refuses to draw without a bound vertex array.
  glGenVertexArrays(1, &vao_);
  // A window brings its own framebuffer, so the offscreen target below is for the headless case
  // only.
  if (glx_display_) {
    if (GLenum e = glGetError(); e != GL_NO_ERROR) return Error(gl_error_text(e));
    return {};
  }
  glGenRenderbuffers(1, &colour_);
  glBindRenderbuffer(GL_RENDERBUFFER, colour_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return Error("GL framebuffer incomplete");
  if (GLenum e = glGetError(); e != GL_NO_ERROR) return Error(gl_error_text(e));
  return {};
}

// For EGL this makes the context current when it isn't yet. For GLX it only tests, because making
// it current takes a window, which draw_window supplies.
bool GlStainRenderer::current() {
  if (glx_display_) return context_ && glXGetCurrentContext() == static_cast<GLXContext>(context_);
  if (!display_ || !context_) return false;
  return eglGetCurrentContext() == context_ ||
         eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
}

Result<void> GlStainRenderer::draw(std::span<const float, kBlockFloats> block) {
  if (!program_ || glx_display_ || !current()) return Error("no OpenGL ES 3.0 device");
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  return render(block);
}

Result<void> GlStainRenderer::draw_window(unsigned long window, std::uint32_t width, std::uint32_t height,
                                          std::span<const float, kBlockFloats> block) {
  if (!program_ || !glx_display_) return Error("no OpenGL ES 3.0 device");
  auto* dpy = static_cast<Display*>(glx_display_);
  // Done for every call, since one context may serve several windows in turn.
  if (!glXMakeCurrent(dpy, window, static_cast<GLXContext>(context_))) return Error("GL surface not current");
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  // After a swap the back buffer's content is undefined, so this path draws every frame whole.
  if (!copy_sub_) {
    auto drawn = render(block);
    if (!drawn.ok()) return drawn;
    glXSwapBuffers(dpy, window);
    return {};
  }
  // Copying a part never touches the back buffer, so outside the part it
  // still holds what the window shows: only the parts that changed since the
  // last frame, and whatever overlaps them, are cleared, drawn and copied. A
  // part at rest keeps its last look, as on a still desktop. A window seen
  // for the first time is drawn whole.
  auto last = shown_.find(window);
  PaintBox part{0, 0, static_cast<int>(width), static_cast<int>(height)};
  if (last != shown_.end()) {
    part = stain_changed_box(last->second, block, width, height);
    if (part.empty()) return {};
  }
  // GL rows count from the bottom.
  const GLint x = part.x0, y = static_cast<GLint>(height) - part.y1;
  const GLsizei w = part.x1 - part.x0, h = part.y1 - part.y0;
  // The scissor also limits the glClear in render(); without it the pixels outside the box would
  // be wiped from the back buffer.
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y, w, h);
  auto drawn = render(block);
  glDisable(GL_SCISSOR_TEST);
  if (!drawn.ok()) {
    // After a failed frame the back buffer can't be relied on, so the next one is drawn whole.
    shown_.erase(window);
    return drawn;
  }
  glXCopySubBufferMESA(dpy, window, x, y, w, h);
  // Recorded only after the copy, so the entry describes what the window was last given.
  std::copy(block.begin(), block.end(), shown_[window].begin());
  return {};
}

// Makes the next draw_window paint the whole window, as is needed once its picture no longer
// matches the remembered block.
void GlStainRenderer::forget(unsigned long window) { shown_.erase(window); }

Result<void> GlStainRenderer::render(std::span<const float, kBlockFloats> block) {
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindBuffer(GL_UNIFORM_BUFFER, ubo_);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, kBlockBytes, block.data());
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo_);
  glUseProgram(program_);
  glBindVertexArray(vao_);
  if (form_ == StainForm::quads) {
    const float count = block[3];
    // The same limit as record_count. The five extra instances are the hose and the four falls, so
    // 3 records make 8 instances, drawn or not.
    const int n = count > 0 ? static_cast<int>(std::min(count, 48.0f)) : 0;
    glEnable(GL_BLEND);
    // Blends colours already multiplied by their alpha, which fits the clear to transparent black.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, n + 5);
  } else {
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  // GL keeps an error until it is asked for, so one left by an earlier call is reported here as
  // well.
  if (GLenum e = glGetError(); e != GL_NO_ERROR) return Error(gl_error_text(e));
  return {};
}

namespace {
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

Result<std::unique_ptr<GlStainRenderer>> GlStainRenderer::open_glx(void* x_display, unsigned long window,
                                                                   StainForm form) {
  auto* dpy = static_cast<Display*>(x_display);
  if (!dpy || !window) return Error("no OpenGL ES 3.0 device");
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, window, &attrs)) return Error("no OpenGL ES 3.0 device");
  // The context must match the visual the window was created with, so only a config with that same
  // visual ID will do.
  const VisualID visual = XVisualIDFromVisual(attrs.visual);
  int n = 0;
  GLXFBConfig* configs = glXGetFBConfigs(dpy, XScreenNumberOfScreen(attrs.screen), &n);
  GLXFBConfig config = nullptr;
  for (int i = 0; configs && i < n && !config; ++i) {
    int vid = 0, drawable = 0, render = 0;
    glXGetFBConfigAttrib(dpy, configs[i], GLX_VISUAL_ID, &vid);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_DRAWABLE_TYPE, &drawable);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_RENDER_TYPE, &render);
    if (static_cast<VisualID>(vid) == visual && (drawable & GLX_WINDOW_BIT) && (render & GLX_RGBA_BIT))
      config = configs[i];
  }
  if (configs) XFree(configs);
  if (!config || !epoxy_has_glx_extension(dpy, XScreenNumberOfScreen(attrs.screen), "GLX_ARB_create_context"))
    return Error("no OpenGL ES 3.0 device");
  std::unique_ptr<GlStainRenderer> r(new GlStainRenderer());
  r->form_ = form;
  r->glx_display_ = dpy;
  // A refused profile is an X error: keep it from ending the program.
  XSync(dpy, False);
  // The sync before this line hands earlier errors to the old handler. The syncs after each
  // attempt bring in that attempt's errors while this handler is still set, as it must be for them
  // to be ignored.
  auto* old = XSetErrorHandler(ignore_x_error);
  GLXContext ctx = nullptr;
  if (epoxy_has_glx_extension(dpy, XScreenNumberOfScreen(attrs.screen), "GLX_EXT_create_context_es2_profile")) {
    const int es[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 0,
                      GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_ES2_PROFILE_BIT_EXT, None};
    ctx = glXCreateContextAttribsARB(dpy, config, nullptr, True, es);
    XSync(dpy, False);
  }
  // Second choice when there is no ES 3.0 context: desktop GL 3.3 core. Clearing es_ makes the
  // shader text begin with the matching #version.
  if (!ctx) {
    const int core[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                        GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    ctx = glXCreateContextAttribsARB(dpy, config, nullptr, True, core);
    XSync(dpy, False);
    r->es_ = false;
  }
  XSetErrorHandler(old);
  if (!ctx) return Error("no OpenGL ES 3.0 device");
  r->context_ = ctx;
  if (!glXMakeCurrent(dpy, window, ctx)) return Error("no OpenGL ES 3.0 device");
  // An interval of 0 lets glXSwapBuffers return without waiting for the screen's refresh.
  if (epoxy_has_glx_extension(dpy, XScreenNumberOfScreen(attrs.screen), "GLX_EXT_swap_control"))
    glXSwapIntervalEXT(dpy, glXGetCurrentDrawable(), 0);
  // QUORVEL_STAIN_WHOLE_FRAMES: every frame presented whole (the benchmark's reference).
  r->copy_sub_ = epoxy_has_glx_extension(dpy, XScreenNumberOfScreen(attrs.screen), "GLX_MESA_copy_sub_buffer") &&
                 !std::getenv("QUORVEL_STAIN_WHOLE_FRAMES");
  if (auto b = r->build(); !b.ok()) return std::move(b).error();
  return r;
}

void GlStainRenderer::finish() {
  if (current()) glFinish();
}

std::vector<std::uint8_t> GlStainRenderer::read_rgba() {
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width_) * height_ * 4);
  if (!current()) return {};
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA, GL_UNSIGNED_BYTE,
               rows.data());
  // GL rows come bottom up.
  std::vector<std::uint8_t> out(rows.size());
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  // Turns the rows over: with a height of 4, output row 0 comes from row 3 as read.
  for (std::uint32_t y = 0; y < height_; ++y)
    std::memcpy(&out[y * stride], &rows[(height_ - 1 - y) * stride], stride);
  return out;
}

bool GlStainRenderer::lost() {
  // When the driver can't be asked, the answer is only whether the context is gone: true after
  // close(), false while one is held.
  if (!robust_ || !current()) return !context_;
  return glGetGraphicsResetStatus() != GL_NO_ERROR;
}

BlockLayout GlStainRenderer::layout() const {
  BlockLayout l;
  if (!program_) return l;
  const GLuint block = glGetUniformBlockIndex(program_, "field");
  glGetActiveUniformBlockiv(program_, block, GL_UNIFORM_BLOCK_DATA_SIZE, &l.size);
  const char* names[] = {"view", "cursor", "shape[0]", "state[0]", "fall[0]"};
  GLuint idx[5];
  glGetUniformIndices(program_, 5, names, idx);
  // Stay at -1 when the query fails; a single unknown name is enough to leave all five unset.
  GLint offs[5] = {-1, -1, -1, -1, -1};
  glGetActiveUniformsiv(program_, 5, idx, GL_UNIFORM_OFFSET, offs);
  l.view = offs[0], l.cursor = offs[1], l.shape = offs[2], l.state = offs[3], l.fall = offs[4];
  return l;
}

// Can be called again, because each handle is cleared once released; the destructor relies on
// that.
void GlStainRenderer::close() {
  // display_ is set only for EGL. The GLX objects go with their context, which shares with no
  // other.
  if (display_ && context_ && current()) {
    if (program_) glDeleteProgram(program_);
    if (ubo_) glDeleteBuffers(1, &ubo_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (colour_) glDeleteRenderbuffers(1, &colour_);
  }
  program_ = ubo_ = vao_ = fbo_ = colour_ = 0;
  if (glx_display_) {
    auto* dpy = static_cast<Display*>(glx_display_);
    // The X display belongs to the caller, so the context is released and destroyed but the
    // connection stays open.
    glXMakeCurrent(dpy, None, nullptr);
    if (context_) glXDestroyContext(dpy, static_cast<GLXContext>(context_));
    context_ = nullptr;
    glx_display_ = nullptr;
    return;
  }
  if (display_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_) eglDestroyContext(display_, context_);
  }
  context_ = nullptr;
  display_ = nullptr;  // the display stays initialised for the process
}

GlStainRenderer::~GlStainRenderer() { close(); }

}  // namespace quorvel::stainview
