#include "render/screen_renderer.h"

#include "shell/window_shell.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vt/rfb/limits.h"

namespace vt::app {
namespace {

constexpr std::string_view kParams = R"(#version 330 core
layout(std140) uniform Params {
  vec2 uv_min;
  vec2 uv_max;
};
)";

constexpr std::string_view kFragment = R"(#version 330 core
uniform sampler2D screen;
in vec2 uv;
out vec4 colour;
void main() {
  colour = vec4(texture(screen, uv).rgb, 1.0);
}
)";

}  // namespace

VncScreenResources::~VncScreenResources() {
  glDeleteTextures(1, &tex_);
  glDeleteBuffers(1, &ubo_);
  glDeleteSamplers(1, &sampler_);
  glDeleteVertexArrays(1, &vao_);
  glDeleteProgram(program_);
}

std::unique_ptr<VncScreenResources> install_vnc_renderer(bool srgb_target, rfb::RepaintHook repaint) {
  std::unique_ptr<VncScreenResources> r(new VncScreenResources());
  r->repaint_ = std::move(repaint);
  r->program_ = link_program(std::string(kParams) + std::string(kQuadVertexMain), kFragment, "vantrel vnc");
  glUniformBlockBinding(r->program_, glGetUniformBlockIndex(r->program_, "Params"), 1);
  GLint last_program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &last_program);
  glUseProgram(r->program_);
  glUniform1i(glGetUniformLocation(r->program_, "screen"), 0);
  glUseProgram(static_cast<GLuint>(last_program));
  glGenVertexArrays(1, &r->vao_);
  r->sampler_ = make_linear_sampler();
  r->ubo_ = make_uniform_buffer(16);
  r->format_ = srgb_target ? GL_SRGB8_ALPHA8 : GL_RGBA8;
  r->pending_.set_run([p = r.get()](const VncPaintCallback& cb, const ImDrawCmd& cmd, const ImVec4& rect) {
    vnc_prepare(*p, cb);
    if (apply_paint_rect(cmd, rect)) vnc_paint(*p);
  });
  return r;
}

namespace {

// Appends `more` to `list`; past `limit` rectangles the list becomes their bounding box.
void add_rects(std::vector<rfb::PixelRect>& list, const std::vector<rfb::PixelRect>& more, std::size_t limit) {
  list.insert(list.end(), more.begin(), more.end());
  if (list.size() > limit) list.assign(1, rfb::bounding_box(list));
}

}  // namespace

void vnc_prepare(VncScreenResources& r, const VncPaintCallback& cb) {
  if (cb.shared) {
    auto shared = cb.shared->lock();
    rfb::SharedFramebuffer fb_handle = shared.poisoned() ? nullptr : shared->framebuffer;
    if (fb_handle) {
      // The decoder holds this lock for one bounded step at a time.
      auto fb = fb_handle->lock();
      const uint32_t w = fb->width(), h = fb->height();
      if (w > 0 && h > 0) {
        const auto last = r.last_shared_.lock();
        if (r.tex_ == 0 || w != r.tex_w_ || h != r.tex_h_) {
          glDeleteTextures(1, &r.tex_);
          GLint last_tex = 0;
          glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_tex);
          glGenTextures(1, &r.tex_);
          glBindTexture(GL_TEXTURE_2D, r.tex_);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
          glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.format_), static_cast<GLsizei>(w),
                       static_cast<GLsizei>(h), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
          glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_tex));
          r.tex_w_ = w;
          r.tex_h_ = h;
          ++r.counters_.texture_creations;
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
        glBindTexture(GL_TEXTURE_2D, r.tex_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(w));
        const uint32_t* pixels = fb->pixels().data();
        // At most `kUploadBudget` pixels a frame, oldest rectangles first;
        // the rest (whole rectangles, or the rows of one not yet written)
        // waits for the next frame, which is asked for at once.
        uint64_t budget = VncScreenResources::kUploadBudget;
        std::size_t done = 0;
        for (; done < r.backlog_.size() && budget > 0; ++done) {
          rfb::PixelRect& rc = r.backlog_[done];
          const uint64_t right = std::min<uint64_t>(uint64_t{rc.x} + rc.width, w);
          const uint64_t bottom = std::min<uint64_t>(uint64_t{rc.y} + rc.height, h);
          if (rc.x >= right || rc.y >= bottom) continue;
          const uint64_t cols = right - rc.x;
          const uint64_t rows = std::min<uint64_t>(bottom - rc.y, std::max<uint64_t>(1, budget / cols));
          const auto cw = static_cast<GLsizei>(cols), ch = static_cast<GLsizei>(rows);
          glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(rc.x), static_cast<GLint>(rc.y), cw, ch, GL_BGRA,
                          GL_UNSIGNED_BYTE, pixels + std::size_t{rc.y} * w + rc.x);
          ++r.counters_.rect_uploads;
          r.counters_.uploaded_pixels += cols * rows;
          budget -= std::min(budget, cols * rows);
          if (rc.y + rows < bottom) {  // rows left for the next frame
            rc.height = static_cast<uint32_t>(bottom - rc.y - rows);
            rc.y += static_cast<uint32_t>(rows);
            break;
          }
        }
        r.backlog_.erase(r.backlog_.begin(), r.backlog_.begin() + static_cast<std::ptrdiff_t>(done));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_tex));
        if (!r.backlog_.empty() && r.repaint_ && *r.repaint_) (*r.repaint_)();
      }
    }
  }
  const float uv[4] = {cb.uv.min_x, cb.uv.min_y, cb.uv.max_x, cb.uv.max_y};
  glBindBuffer(GL_UNIFORM_BUFFER, r.ubo_);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof uv, uv);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  ++r.counters_.uniform_writes;
}

void vnc_paint(VncScreenResources& r) {
  if (r.tex_ == 0) return;
  glDisable(GL_BLEND);
  glUseProgram(r.program_);
  glBindVertexArray(r.vao_);
  glBindBufferBase(GL_UNIFORM_BUFFER, 1, r.ubo_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.tex_);
  glBindSampler(0, r.sampler_);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindSampler(0, 0);
  ++r.counters_.draws;
}

void add_vnc_paint(ImDrawList* list, VncScreenResources& res, ImVec2 min, ImVec2 max, VncPaintCallback cb) {
  // The frame's signature: the place and texture coordinates, and something
  // new whenever the texture has rectangles to take.
  uint64_t place[4];
  const ImVec4 rect(min.x, min.y, max.x, max.y);
  std::memcpy(place, &rect, sizeof rect);
  std::memcpy(place + 2, &cb.uv, sizeof cb.uv);
  for (uint64_t v : place) add_frame_signature(v);
  bool fresh = res.last_shared_.lock().get() != cb.shared.get();
  if (cb.shared && !fresh) {
    auto shared = cb.shared->lock();
    fresh = shared.poisoned() || shared->full_refresh || !shared->dirty_rects.empty() ||
            shared->width != res.tex_w_ || shared->height != res.tex_h_;
  }
  if (fresh) add_frame_signature(fresh_frame_signature());
  res.pending_.add(list, std::move(cb), ImVec4(min.x, min.y, max.x, max.y));
}

}  // namespace vt::app
