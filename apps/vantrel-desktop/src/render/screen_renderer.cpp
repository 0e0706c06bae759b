#include "render/screen_renderer.h"

#include "shell/window_shell.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "vt/base/release.h"
#include "vt/rfb/limits.h"

namespace vt::app {
namespace {

// One quad per tile: the part of the screen the tile draws, placed in the
// viewport by where it lies in the visible part, and its texture read at the
// same framebuffer positions. Neighbouring tiles compute a shared edge from
// the same whole numbers, so their quads meet exactly.
constexpr std::string_view kVertex = R"(#version 330 core
uniform vec4 view;   // the visible part of the screen, framebuffer pixels: x0, y0, x1, y1
uniform vec4 core;   // the part this tile draws, framebuffer pixels: x0, y0, x1, y1
uniform vec4 store;  // what its texture holds: x0, y0, width, height
out vec2 uv;
const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
void main() {
  vec2 t = corners[gl_VertexID];
  vec2 p = mix(core.xy, core.zw, t);
  vec2 s = (p - view.xy) / (view.zw - view.xy);
  gl_Position = vec4(2.0 * s.x - 1.0, 1.0 - 2.0 * s.y, 0.0, 1.0);
  uv = (p - store.xy) / store.zw;
}
)";

constexpr std::string_view kFragment = R"(#version 330 core
uniform sampler2D screen;
in vec2 uv;
out vec4 colour;
void main() {
  colour = vec4(texture(screen, uv).rgb, 1.0);
}
)";

// Appends `more` to `list`; past `limit` rectangles the list becomes their bounding box.
void add_rects(std::vector<rfb::PixelRect>& list, const std::vector<rfb::PixelRect>& more, std::size_t limit) {
  list.insert(list.end(), more.begin(), more.end());
  if (list.size() > limit) list.assign(1, rfb::bounding_box(list));
}

}  // namespace

VncScreenResources::~VncScreenResources() {
  drop_cache();
  drop_tiles();
  glDeleteSamplers(1, &sampler_);
  glDeleteVertexArrays(1, &vao_);
  glDeleteProgram(program_);
}

std::size_t VncScreenResources::tiles_allocated() const {
  return static_cast<std::size_t>(std::count_if(tiles_.begin(), tiles_.end(), [](const Tile& t) { return t.tex != 0; }));
}

void VncScreenResources::drop_tiles() {
  for (Tile& t : tiles_) glDeleteTextures(1, &t.tex);
  tiles_.clear();
  cache_whole_ = true;
}

void VncScreenResources::drop_cache() {
  if (cache_fbo_ != 0) glDeleteFramebuffers(1, &cache_fbo_);
  if (cache_tex_ != 0) glDeleteTextures(1, &cache_tex_);
  cache_fbo_ = cache_tex_ = 0;
  cache_w_ = cache_h_ = 0;
  cache_whole_ = true;
}

void VncScreenResources::damage(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  if (cache_whole_) return;
  // Beyond a few parts, their bounding box.
  constexpr std::size_t kMostParts = 16;
  if (cache_damage_.size() == kMostParts) {
    auto& box = cache_damage_.front();
    for (const auto& d : cache_damage_) box = {std::min(box[0], d[0]), std::min(box[1], d[1]), std::max(box[2], d[2]),
                                               std::max(box[3], d[3])};
    cache_damage_.resize(1);
    box = {std::min(box[0], x0), std::min(box[1], y0), std::max(box[2], x1), std::max(box[3], y1)};
    return;
  }
  cache_damage_.push_back({x0, y0, x1, y1});
}

bool release_ended_screen(VncScreenResources& r) {
  if (r.tiles_.empty() && r.backlog_.empty()) return false;
  r.pending_.prune();
  if (!r.last_shared_.expired()) return false;
  r.drop_tiles();
  r.drop_cache();
  std::vector<VncScreenResources::Tile>().swap(r.tiles_);
  std::vector<rfb::PixelRect>().swap(r.backlog_);
  r.tex_w_ = 0;
  r.tex_h_ = 0;
  ++r.counters_.screens_released;
  // The textures' memory is free in the heap now; handing its pages back
  // (some 256 MiB for a 16384 x 4096 screen) is not this thread's work.
  base::trim_heap_aside();
  return true;
}

void VncScreenResources::set_screen(uint32_t w, uint32_t h) {
  drop_tiles();
  tex_w_ = w;
  tex_h_ = h;
  for (uint32_t y = 0; y < h; y += tile_) {
    for (uint32_t x = 0; x < w; x += tile_) {
      Tile t;
      t.x0 = x;
      t.y0 = y;
      t.x1 = x + std::min(tile_, w - x);
      t.y1 = y + std::min(tile_, h - y);
      t.sx0 = x > 0 ? x - 1 : 0;
      t.sy0 = y > 0 ? y - 1 : 0;
      t.sx1 = std::min(t.x1 + 1, w);
      t.sy1 = std::min(t.y1 + 1, h);
      tiles_.push_back(t);
    }
  }
  ++counters_.texture_creations;
}

VncScreenResources::Tile* VncScreenResources::missing_tile(uint32_t x, uint32_t y, uint32_t cols, uint32_t rows) {
  for (Tile& t : tiles_) {
    if (t.tex == 0 && x < t.sx1 && t.sx0 < x + cols && y < t.sy1 && t.sy0 < y + rows) return &t;
  }
  return nullptr;
}

void VncScreenResources::make_tile(Tile& t) {
  glGenTextures(1, &t.tex);
  glBindTexture(GL_TEXTURE_2D, t.tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format_), static_cast<GLsizei>(t.sx1 - t.sx0),
               static_cast<GLsizei>(t.sy1 - t.sy0), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  ++counters_.tile_creations;
  damage(t.x0, t.y0, t.x1, t.y1);
}

// Writes the framebuffer's [x, x + cols) x [y, y + rows) into every tile that
// holds part of it (all made already). The framebuffer's row pitch is set as
// the unpack row length.
void VncScreenResources::write_strip(const uint32_t* pixels, uint32_t fb_w, uint32_t x, uint32_t y, uint32_t cols,
                                     uint32_t rows) {
  const uint32_t right = x + cols, bottom = y + rows;
  damage(x, y, right, bottom);
  for (const Tile& t : tiles_) {
    const uint32_t ix0 = std::max(x, t.sx0), iy0 = std::max(y, t.sy0);
    const uint32_t ix1 = std::min(right, t.sx1), iy1 = std::min(bottom, t.sy1);
    if (t.tex == 0 || ix0 >= ix1 || iy0 >= iy1) continue;
    glBindTexture(GL_TEXTURE_2D, t.tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(ix0 - t.sx0), static_cast<GLint>(iy0 - t.sy0),
                    static_cast<GLsizei>(ix1 - ix0), static_cast<GLsizei>(iy1 - iy0), GL_BGRA, GL_UNSIGNED_BYTE,
                    pixels + std::size_t{iy0} * fb_w + ix0);
    ++counters_.rect_uploads;
  }
}

std::unique_ptr<VncScreenResources> install_vnc_renderer(bool srgb_target, rfb::RepaintHook repaint,
                                                         VncRendererOptions options) {
  std::unique_ptr<VncScreenResources> r(new VncScreenResources());
  r->repaint_ = std::move(repaint);
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  options.upload_step = std::max<uint64_t>(options.upload_step, 1);
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // The border takes two texels of the largest texture.
  const uint32_t gl_limit = max_size > 2 ? static_cast<uint32_t>(max_size) - 2 : 1;
  r->tile_ = std::clamp<uint32_t>(options.tile_size, 1, gl_limit);
  r->options_ = std::move(options);
  r->program_ = link_program(kVertex, kFragment, "vantrel vnc");
  r->loc_view_ = glGetUniformLocation(r->program_, "view");
  r->loc_core_ = glGetUniformLocation(r->program_, "core");
  r->loc_store_ = glGetUniformLocation(r->program_, "store");
  GLint last_program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &last_program);
  glUseProgram(r->program_);
  glUniform1i(glGetUniformLocation(r->program_, "screen"), 0);
  glUseProgram(static_cast<GLuint>(last_program));
  glGenVertexArrays(1, &r->vao_);
  r->sampler_ = make_linear_sampler();
  r->format_ = srgb_target ? GL_SRGB8_ALPHA8 : GL_RGBA8;
  r->pending_.set_run([p = r.get()](const VncPaintCallback& cb, const ImDrawCmd& cmd, const ImVec4& rect) {
    // Only this paint holds the session's state: the session ended in this
    // frame (Disconnect), and the next one shows something else. Until then
    // the window shows the picture the tiles hold (never a black area in its
    // place): nothing more is uploaded, and the view's cache is drawn only
    // where it holds that picture already.
    if (cb.shared.use_count() == 1) {
      p->wrote_ = false;
      p->last_paint_ = true;
      p->take_view(cb.uv);
    } else {
      vnc_prepare(*p, cb);
    }
    if (apply_paint_rect(cmd, rect)) vnc_paint(*p);
  });
  return r;
}

void vnc_prepare(VncScreenResources& r, const VncPaintCallback& cb) {
  r.wrote_ = false;
  r.last_paint_ = false;
  if (cb.shared) {
    auto shared = cb.shared->lock();
    rfb::SharedFramebuffer fb_handle = shared.poisoned() ? nullptr : shared->framebuffer;
    if (fb_handle) {
      // The decoder holds this lock for one bounded step at a time, and the
      // lock lets this frame in before the decoder takes it again.
      auto fb = fb_handle->lock();
      const uint32_t w = fb->width(), h = fb->height();
      if (w > 0 && h > 0) {
        const auto last = r.last_shared_.lock();
        if (r.tiles_.empty() || w != r.tex_w_ || h != r.tex_h_) {
          r.set_screen(w, h);
          r.backlog_.assign(1, {0, 0, w, h});
        } else if (!shared->full_refresh && last.get() == cb.shared.get()) {
          add_rects(r.backlog_, shared->dirty_rects, rfb::limits::max_damage_rects);
        } else {
          r.backlog_.assign(1, {0, 0, w, h});
        }
        shared->dirty_rects.clear();
        shared->full_refresh = false;
        r.last_shared_ = cb.shared;
        {
          // The framebuffer stays locked during the writes; the shared state does not.
          auto unlocked = std::move(shared);
        }
        GLint last_tex = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(w));
        const uint32_t* pixels = fb->pixels().data();
        // Oldest rectangles first, a strip of rows at a time, each strip's
        // missing tiles made first, one a step (on software GL a new texture
        // costs about as much as writing all of it), until the frame's
        // upload time is spent; the first step of a frame always runs. The
        // rest (whole rectangles, or the rows of one not yet written) waits
        // for the next frame, which is asked for at once.
        const auto start = r.options_.clock();
        bool worked = false;
        const auto out_of_time = [&] { return worked && r.options_.clock() - start >= r.options_.upload_time; };
        std::size_t done = 0;
        uint32_t made = 0;
        while (done < r.backlog_.size()) {
          rfb::PixelRect& rc = r.backlog_[done];
          const uint64_t right = std::min<uint64_t>(uint64_t{rc.x} + rc.width, w);
          const uint64_t bottom = std::min<uint64_t>(uint64_t{rc.y} + rc.height, h);
          if (rc.x >= right || rc.y >= bottom) {
            ++done;
            continue;
          }
          const auto cols = static_cast<uint32_t>(right - rc.x);
          const auto rows = static_cast<uint32_t>(
              std::min<uint64_t>(bottom - rc.y, std::max<uint64_t>(1, r.options_.upload_step / cols)));
          if (out_of_time()) break;
          worked = true;
          if (VncScreenResources::Tile* t = r.missing_tile(rc.x, rc.y, cols, rows)) {
            if (made == r.options_.tiles_per_frame) break;
            ++made;
            r.make_tile(*t);
            continue;
          }
          r.write_strip(pixels, w, rc.x, rc.y, cols, rows);
          r.counters_.uploaded_pixels += uint64_t{cols} * rows;
          rc.y += rows;
          if (rc.y < bottom) {
            rc.height = static_cast<uint32_t>(bottom - rc.y);  // rows left for the next frame
          } else {
            ++done;
          }
        }
        r.wrote_ = worked;
        r.backlog_.erase(r.backlog_.begin(), r.backlog_.begin() + static_cast<std::ptrdiff_t>(done));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_tex));
        if (!r.backlog_.empty() && r.repaint_ && *r.repaint_) (*r.repaint_)();
      }
    }
  }
  r.take_view(cb.uv);
}

void VncScreenResources::take_view(const UvRect& uv) {
  view_[0] = uv.min_x * static_cast<float>(tex_w_);
  view_[1] = uv.min_y * static_cast<float>(tex_h_);
  view_[2] = uv.max_x * static_cast<float>(tex_w_);
  view_[3] = uv.max_y * static_cast<float>(tex_h_);
  ++counters_.uniform_writes;
}

// Draws the tiles that show part of [x0, x1) x [y0, y1) of the view
// (framebuffer pixels) into the current viewport.
void VncScreenResources::draw_tiles(float x0, float y0, float x1, float y1) {
  glUniform4fv(loc_view_, 1, view_);
  for (const auto& t : tiles_) {
    // Tiles outside, or without pixels yet, are left out.
    if (t.tex == 0 || float(t.x1) <= x0 || float(t.x0) >= x1 || float(t.y1) <= y0 || float(t.y0) >= y1) continue;
    glUniform4f(loc_core_, float(t.x0), float(t.y0), float(t.x1), float(t.y1));
    glUniform4f(loc_store_, float(t.sx0), float(t.sy0), float(t.sx1 - t.sx0), float(t.sy1 - t.sy0));
    glBindTexture(GL_TEXTURE_2D, t.tex);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    ++counters_.tile_draws;
  }
}

void vnc_paint(VncScreenResources& r) {
  if (r.tiles_allocated() == 0 || !(r.view_[2] > r.view_[0]) || !(r.view_[3] > r.view_[1])) return;
  glDisable(GL_BLEND);
  glUseProgram(r.program_);
  glBindVertexArray(r.vao_);
  glActiveTexture(GL_TEXTURE0);
  glBindSampler(0, r.sampler_);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const GLsizei w = viewport[2], h = viewport[3];
  // A frame that wrote to the tiles draws them directly; the cache catches
  // up (where they changed) on the first frame that writes nothing. The ended
  // session's last paint draws the cache only when it holds this view of
  // the tiles already: it goes with them in the next frame.
  const bool cache_current = r.cache_tex_ != 0 && w == r.cache_w_ && h == r.cache_h_ && !r.cache_whole_ &&
                             r.cache_damage_.empty() && std::memcmp(r.cache_view_, r.view_, sizeof r.view_) == 0;
  if (!r.options_.cache_view || r.wrote_ || w <= 0 || h <= 0 || (r.last_paint_ && !cache_current)) {
    r.draw_tiles(r.view_[0], r.view_[1], r.view_[2], r.view_[3]);
  } else {
    GLint last_fbo = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &last_fbo);
    if (r.cache_tex_ == 0 || w != r.cache_w_ || h != r.cache_h_) {
      r.drop_cache();
      glGenTextures(1, &r.cache_tex_);
      glBindTexture(GL_TEXTURE_2D, r.cache_tex_);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.format_), w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      glGenFramebuffers(1, &r.cache_fbo_);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.cache_fbo_);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r.cache_tex_, 0);
      r.cache_w_ = w;
      r.cache_h_ = h;
    }
    if (std::memcmp(r.cache_view_, r.view_, sizeof r.view_) != 0) r.cache_whole_ = true;
    if (r.cache_whole_ || !r.cache_damage_.empty()) {
      GLint scissor[4] = {};
      glGetIntegerv(GL_SCISSOR_BOX, scissor);
      const GLboolean scissoring = glIsEnabled(GL_SCISSOR_TEST);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.cache_fbo_);
      glViewport(0, 0, w, h);
      const float vw = r.view_[2] - r.view_[0], vh = r.view_[3] - r.view_[1];
      if (r.cache_whole_) {
        glDisable(GL_SCISSOR_TEST);
        glClearColor(8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        r.draw_tiles(r.view_[0], r.view_[1], r.view_[2], r.view_[3]);
      } else {
        glEnable(GL_SCISSOR_TEST);
        for (const auto& d : r.cache_damage_) {
          // The cache's pixels whose filtering reads the changed pixels (one
          // more each side), its rows counted from the bottom.
          const float px0 = std::floor((float(d[0]) - 1 - r.view_[0]) / vw * float(w)) - 1;
          const float px1 = std::ceil((float(d[2]) + 1 - r.view_[0]) / vw * float(w)) + 1;
          const float py0 = std::floor((float(d[1]) - 1 - r.view_[1]) / vh * float(h)) - 1;
          const float py1 = std::ceil((float(d[3]) + 1 - r.view_[1]) / vh * float(h)) + 1;
          const auto x0 = static_cast<GLint>(std::clamp(px0, 0.0f, float(w)));
          const auto x1 = static_cast<GLint>(std::clamp(px1, 0.0f, float(w)));
          const auto y0 = static_cast<GLint>(std::clamp(py0, 0.0f, float(h)));
          const auto y1 = static_cast<GLint>(std::clamp(py1, 0.0f, float(h)));
          if (x0 >= x1 || y0 >= y1) continue;
          glScissor(x0, h - y1, x1 - x0, y1 - y0);
          r.draw_tiles(float(d[0]) - 1, float(d[1]) - 1, float(d[2]) + 1, float(d[3]) + 1);
        }
      }
      std::memcpy(r.cache_view_, r.view_, sizeof r.view_);
      r.cache_whole_ = false;
      r.cache_damage_.clear();
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(last_fbo));
      glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
      glScissor(scissor[0], scissor[1], scissor[2], scissor[3]);
      if (scissoring) {
        glEnable(GL_SCISSOR_TEST);
      } else {
        glDisable(GL_SCISSOR_TEST);
      }
    }
    // The cache, one of its pixels on each of the viewport's: its rows run
    // from the bottom, so the view's top edge reads its last row.
    glUniform4fv(r.loc_view_, 1, r.view_);
    glUniform4f(r.loc_core_, r.view_[0], r.view_[1], r.view_[2], r.view_[3]);
    glUniform4f(r.loc_store_, r.view_[0], r.view_[3], r.view_[2] - r.view_[0], r.view_[1] - r.view_[3]);
    glBindTexture(GL_TEXTURE_2D, r.cache_tex_);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    ++r.counters_.cache_draws;
  }
  glBindSampler(0, 0);
  ++r.counters_.draws;
}

void add_vnc_paint(ImDrawList* list, VncScreenResources& res, ImVec2 min, ImVec2 max, VncPaintCallback cb) {
  // The frame's signature: the place and texture coordinates, and something
  // new whenever the screen has rectangles to write: new ones to take, or
  // ones still waiting from earlier frames (else the frame would be dropped
  // as unchanged and what waits would never reach the screen).
  uint64_t place[4];
  const ImVec4 rect(min.x, min.y, max.x, max.y);
  std::memcpy(place, &rect, sizeof rect);
  std::memcpy(place + 2, &cb.uv, sizeof cb.uv);
  for (uint64_t v : place) add_frame_signature(v);
  bool fresh = !res.backlog_.empty() || res.last_shared_.lock().get() != cb.shared.get();
  if (cb.shared && !fresh) {
    auto shared = cb.shared->lock();
    fresh = shared.poisoned() || shared->full_refresh || !shared->dirty_rects.empty() ||
            shared->width != res.tex_w_ || shared->height != res.tex_h_;
  }
  if (fresh) add_frame_signature(fresh_frame_signature());
  res.pending_.add(list, std::move(cb), ImVec4(min.x, min.y, max.x, max.y));
}

}  // namespace vt::app
