#pragma once
// The VNC screen renderer: textures mirroring the RFB client's framebuffer,
// updated only from the rectangles the session marked as changed (straight
// from the framebuffer's memory with its row pitch: its B, G, R, A bytes
// upload unchanged), drawn for the visible part with linear filtering.
//
// The screen is held in tiles of at most `tile_size` pixels a side, each a
// texture of its own made when the first pixels for it arrive, so that no
// single GL call allocates a whole huge screen. Each tile also holds a
// one-pixel border of its neighbours' pixels: linear filtering across a
// seam then reads the same texels a single texture would, and no seam shows
// at any scale.
//
// A frame spends at most about `upload_time` making tiles and writing pixels
// (measured with the clock between steps: one tile made, or one write of at
// most `upload_step` pixels; at least one step a frame) and makes at most
// `tiles_per_frame` new tiles, so that a huge screen whose every update
// changes all of it never makes a frame slow, even on software OpenGL. What is left (the rectangles
// not yet written, or the rows of one) waits in the renderer: such a frame
// counts as changed and the repaint hook asks for the next one at once.
// Changes that arrive meanwhile join the waiting rectangles (beyond 64 they
// become their bounding box).
//
// What the tiles draw is kept in a picture of the window's own size (the
// view's cache): a frame draws that picture, and draws tiles into it only
// where the screen changed since (or all of them when the view moved or was
// resized). Drawing a huge screen scaled down reads texels all over its
// tiles (on software OpenGL, most of a frame's time); a frame where only the
// toolbar changed, or a few rows of the screen, then costs little. A frame
// that writes to the tiles draws them directly instead, and the cache catches
// up on the first frame that writes nothing: on software OpenGL the writes
// of frames that also drew into the cache waited on the GL, and a screen
// that changes without pause reached the tiles five to ten times slower.
//
// Use: `install_vnc_renderer` once per window with its GL context current;
// each frame the VNC view calls `add_vnc_paint` for the visible rectangle
// with the session's shared state and the matching texture coordinates, and
// the window calls `release_ended_screen` (which gives the tiles back once the
// session whose screen they hold has ended).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "render/gl_paint.h"
#include "vt/rfb/vnc_session.h"

namespace vt::app {

struct VncCounters {
  uint64_t texture_creations = 0;  // screens set up (first picture, size changes)
  uint64_t tile_creations = 0;     // tile textures allocated
  uint64_t rect_uploads = 0;       // sub-rectangle writes
  uint64_t uploaded_pixels = 0;    // framebuffer pixels written (borders not counted twice)
  uint64_t uniform_writes = 0;
  uint64_t draws = 0;              // paints that drew
  uint64_t tile_draws = 0;         // tiles drawn by them
  uint64_t cache_draws = 0;        // paints that drew the view's cache
  uint64_t screens_released = 0;   // screens given back after their session ended
};

struct VncPaintCallback {
  std::shared_ptr<rfb::LockedVncShared> shared;
  UvRect uv;
};

struct VncRendererOptions {
  // Framebuffer pixels a tile draws, per side (clamped to what the GL allows).
  // Software OpenGL touches every byte of a new texture (some 10 ms a MiB on
  // a quiet machine): 512 x 512 pixels (1 MiB) is what one frame can afford
  // to make, and 256 draws cover a 16384 x 4096 screen.
  uint32_t tile_size = 512;
  // Upload work a frame goes on with; the write that crosses it finishes.
  std::chrono::microseconds upload_time{8000};
  // Tiles a frame makes at most. A new tile's memory is touched for the
  // first time when it is made, and on software OpenGL the frame's drawing
  // then also runs into fresh memory (the tile took what the last frame's
  // drawing freed): a cost the upload time does not see.
  uint32_t tiles_per_frame = 2;
  // Pixels one write holds at most (whole rows of a rectangle, at least one).
  uint64_t upload_step = uint64_t{1} << 18;
  // Draws through the view's cache (off: every frame draws the tiles).
  bool cache_view = true;
  // The clock the upload time is measured with (steady_clock when empty).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class VncScreenResources {
 public:
  ~VncScreenResources();
  VncScreenResources(const VncScreenResources&) = delete;
  VncScreenResources& operator=(const VncScreenResources&) = delete;

  // GL_SRGB8_ALPHA8 on an sRGB target (the colours on screen then equal the
  // framebuffer's bytes), else GL_RGBA8.
  GLenum texture_format() const { return format_; }
  const VncCounters& counters() const { return counters_; }
  // The screen the tiles mirror.
  uint32_t texture_width() const { return tex_w_; }
  uint32_t texture_height() const { return tex_h_; }
  uint32_t tile_size() const { return tile_; }
  std::size_t tiles_allocated() const;
  // Whether the view's cache holds a picture (its texture is allocated).
  bool view_cached() const { return cache_tex_ != 0; }
  // Whether rectangles wait to be written.
  bool upload_pending() const { return !backlog_.empty(); }

 private:
  VncScreenResources() = default;
  friend std::unique_ptr<VncScreenResources> install_vnc_renderer(bool, rfb::RepaintHook, VncRendererOptions);
  friend void vnc_prepare(VncScreenResources&, const VncPaintCallback&);
  friend void vnc_paint(VncScreenResources&);
  friend void add_vnc_paint(ImDrawList*, VncScreenResources&, ImVec2, ImVec2, VncPaintCallback);
  friend bool release_ended_screen(VncScreenResources&);

  // One tile: the pixels [x0, x1) x [y0, y1) it draws, and its texture holding
  // [sx0, sx1) x [sy0, sy1): those and a one-pixel border where a neighbour is.
  struct Tile {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint32_t sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
    GLuint tex = 0;  // 0 until pixels arrive for it
  };
  void set_screen(uint32_t w, uint32_t h);
  void drop_tiles();
  // The first tile without a texture that holds part of the given pixels.
  Tile* missing_tile(uint32_t x, uint32_t y, uint32_t cols, uint32_t rows);
  void make_tile(Tile& t);
  void write_strip(const uint32_t* pixels, uint32_t fb_w, uint32_t x, uint32_t y, uint32_t cols, uint32_t rows);
  // The screen changed in [x0, x1) x [y0, y1) (framebuffer pixels): the cache must draw it again.
  void damage(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
  void draw_tiles(float x0, float y0, float x1, float y1);
  void drop_cache();
  // The visible part of the screen from the paint's texture coordinates.
  void take_view(const UvRect& uv);

  GLuint program_ = 0, vao_ = 0, sampler_ = 0;
  GLint loc_view_ = -1, loc_core_ = -1, loc_store_ = -1;
  GLenum format_ = GL_RGBA8;
  uint32_t tex_w_ = 0, tex_h_ = 0;
  uint32_t tile_ = 2048;
  std::vector<Tile> tiles_;  // row by row
  // The visible part of the screen in framebuffer pixels (x0, y0, x1, y1),
  // from the callback's texture coordinates.
  float view_[4] = {0, 0, 1, 1};
  VncRendererOptions options_;
  // The shared state whose rectangles the texture reflects (identity only:
  // a new session's state never counts as the old one, even at the same address).
  std::weak_ptr<rfb::LockedVncShared> last_shared_;
  VncCounters counters_;
  PendingPaints<VncPaintCallback> pending_;
  // What is still to be written into the tiles, in order.
  std::vector<rfb::PixelRect> backlog_;
  rfb::RepaintHook repaint_;  // asks for the next frame while `backlog_` is not empty
  // The view's cache: its texture and framebuffer, its size in pixels, the
  // view it holds, and the parts of the screen changed since it was drawn
  // (framebuffer pixels: x0, y0, x1, y1; `cache_whole_` when all of it).
  GLuint cache_tex_ = 0, cache_fbo_ = 0;
  GLsizei cache_w_ = 0, cache_h_ = 0;
  float cache_view_[4] = {0, 0, 0, 0};
  bool cache_whole_ = true;
  std::vector<std::array<uint32_t, 4>> cache_damage_;
  // Whether this frame's prepare made a tile or wrote pixels.
  bool wrote_ = false;
  // Whether this frame's paint is the ended session's last (it held the last
  // reference to the session's state): it shows what the tiles hold.
  bool last_paint_ = false;
};

// `repaint` (optional) asks the window for another frame while uploads wait.
std::unique_ptr<VncScreenResources> install_vnc_renderer(bool srgb_target, rfb::RepaintHook repaint = nullptr,
                                                         VncRendererOptions options = {});

// Uploads what changed (everything after a resize, a full-refresh request or
// a new session; otherwise the pending dirty rectangles, clipped to the
// framebuffer), for about `upload_time` at most, and takes the texture
// coordinates. Holds VncShared, then Framebuffer (the order at rfb::RfbShared).
void vnc_prepare(VncScreenResources& res, const VncPaintCallback& cb);

// Draws the visible tiles into the current viewport; nothing before the first upload.
void vnc_paint(VncScreenResources& res);

// Once no one holds the session state the tiles mirror any more (its
// session ended, and no paint of it waits), drops the tiles and what waited
// for them, and has the heap's free pages handed back to the system off this
// thread (`base::release_aside`): after a session the process returns to
// about its size before it. Whether it dropped them. Cheap when there is
// nothing to drop; call it every frame, with the GL context current.
bool release_ended_screen(VncScreenResources& res);

// Adds the paint to the frame; a frame whose screen has rectangles to write
// (new ones, or ones still waiting) is a changed frame. When the paint's
// reference is the only one left by the time the frame is rendered (the
// session ended in this frame, and the next one shows something else), it
// takes nothing from the session's state and uploads nothing, but draws the
// picture the tiles hold, so that the window shows the session's picture
// until it shows what follows; its reference goes there.
void add_vnc_paint(ImDrawList* list, VncScreenResources& res, ImVec2 min, ImVec2 max, VncPaintCallback cb);

}  // namespace vt::app
