#pragma once
// The VNC screen renderer: one texture mirroring the RFB client's
// framebuffer, updated only from the rectangles the session marked as changed
// (straight from the framebuffer's memory with its row pitch: its B, G, R, A
// bytes upload unchanged), drawn for the visible part with linear filtering.
//
// A frame uploads at most `kUploadBudget` pixels, so that a huge screen whose
// every update changes all of it never makes a frame slow: what is left (the
// rectangles not yet written, or the rows of one) waits in the renderer, and
// the repaint hook asks for the next frame at once. Changes that arrive
// meanwhile join the waiting rectangles (beyond 64 they become their bounding
// box), so every pixel is written once per frame at most.
//
// Use: `install_vnc_renderer` once per window with its GL context current;
// each frame the VNC view calls `add_vnc_paint` for the visible rectangle
// with the session's shared state and the matching texture coordinates.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/gl_paint.h"
#include "vt/rfb/vnc_session.h"

namespace vt::app {

struct VncCounters {
  uint64_t texture_creations = 0;
  uint64_t rect_uploads = 0;     // sub-rectangle writes
  uint64_t uploaded_pixels = 0;  // pixels written into the texture
  uint64_t uniform_writes = 0;
  uint64_t draws = 0;
};

struct VncPaintCallback {
  std::shared_ptr<rfb::LockedVncShared> shared;
  UvRect uv;
};

class VncScreenResources {
 public:
  // Pixels one frame uploads at most: 16 MiB, two 4K pictures' worth.
  static constexpr uint64_t kUploadBudget = 4u << 20;

  ~VncScreenResources();
  VncScreenResources(const VncScreenResources&) = delete;
  VncScreenResources& operator=(const VncScreenResources&) = delete;

  // GL_SRGB8_ALPHA8 on an sRGB target (the colours on screen then equal the
  // framebuffer's bytes), else GL_RGBA8.
  GLenum texture_format() const { return format_; }
  const VncCounters& counters() const { return counters_; }
  GLuint texture() const { return tex_; }
  uint32_t texture_width() const { return tex_w_; }
  uint32_t texture_height() const { return tex_h_; }

 private:
  VncScreenResources() = default;
  friend std::unique_ptr<VncScreenResources> install_vnc_renderer(bool, rfb::RepaintHook);
  friend void vnc_prepare(VncScreenResources&, const VncPaintCallback&);
  friend void vnc_paint(VncScreenResources&);
  friend void add_vnc_paint(ImDrawList*, VncScreenResources&, ImVec2, ImVec2, VncPaintCallback);

  GLuint program_ = 0, vao_ = 0, sampler_ = 0, ubo_ = 0, tex_ = 0;
  GLenum format_ = GL_RGBA8;
  uint32_t tex_w_ = 0, tex_h_ = 0;
  // The shared state whose rectangles the texture reflects (identity only:
  // a new session's state never counts as the old one, even at the same address).
  std::weak_ptr<rfb::LockedVncShared> last_shared_;
  VncCounters counters_;
  PendingPaints<VncPaintCallback> pending_;
  // What is still to be written into the texture, in order.
  std::vector<rfb::PixelRect> backlog_;
  rfb::RepaintHook repaint_;  // asks for the next frame while `backlog_` is not empty
};

// `repaint` (optional) asks the window for another frame while uploads wait.
std::unique_ptr<VncScreenResources> install_vnc_renderer(bool srgb_target, rfb::RepaintHook repaint = nullptr);

// Uploads what changed (everything after a resize, a full-refresh request or
// a new session; otherwise the pending dirty rectangles, clipped to the
// framebuffer), at most `kUploadBudget` pixels of it, and writes the texture
// coordinates. Lock order: VncShared, then Framebuffer.
void vnc_prepare(VncScreenResources& res, const VncPaintCallback& cb);

// Draws into the current viewport; nothing before the first upload.
void vnc_paint(VncScreenResources& res);

void add_vnc_paint(ImDrawList* list, VncScreenResources& res, ImVec2 min, ImVec2 max, VncPaintCallback cb);

}  // namespace vt::app
