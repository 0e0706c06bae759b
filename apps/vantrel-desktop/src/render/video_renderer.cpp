/*
 * Uploads a decoded picture's Y', Cb and Cr planes into three one-channel textures and draws them
 * through a shader that turns them into R'G'B'. `install_video_renderer` builds the program,
 * sampler and uniform buffer and gives the pending paints a run step. `add_video_paint` queues a
 * paint and feeds the place, texture coordinates and picture generation into the frame signature.
 * At render, `video_prepare` uploads only a generation it has not seen and writes the uniforms
 * every time, then `video_paint` draws if any picture was ever uploaded. The textures last across
 * frames and are made again only when the size or the chroma layout changes.
 */
#include "render/video_renderer.h"

#include "shell/window_shell.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vt::app {
namespace {

// Prepended to both the vertex and the fragment source, so both stages see one std140 block; its
// order must match `VideoParams`: three vec2 (24 bytes) then six floats (24 bytes), 48 in all.
constexpr std::string_view kParams = R"(#version 330 core
layout(std140) uniform Params {
  vec2 uv_min;
  vec2 uv_max;
  vec2 chroma_offset;
  float y_offset;
  float y_scale;
  float c_scale;
  float linear_out;
  float c_offset;
  float pad;
};
)";

// Limited-range Y 235 gives (235/255 - 16/255) * 255/219 = 1 and Y 16 gives 0; the BT.709 matrix
// follows, and the result is clamped before the sRGB-to-linear curve so the curve never sees
// values outside 0..1.
constexpr std::string_view kFragment = R"(uniform sampler2D plane_y;
uniform sampler2D plane_cb;
uniform sampler2D plane_cr;
in vec2 uv;
out vec4 colour;
float to_linear(float c) {
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
void main() {
  float y = (texture(plane_y, uv).r - y_offset) * y_scale;
  vec2 cuv = uv + chroma_offset;
  float pb = (texture(plane_cb, cuv).r - c_offset) * c_scale;
  float pr = (texture(plane_cr, cuv).r - c_offset) * c_scale;
  vec3 rgb = vec3(y + 1.5748 * pr, y - 0.187324 * pb - 0.468124 * pr, y + 1.8556 * pb);
  rgb = clamp(rgb, 0.0, 1.0);
  if (linear_out > 0.5) rgb = vec3(to_linear(rgb.r), to_linear(rgb.g), to_linear(rgb.b));
  colour = vec4(rgb, 1.0);
}
)";

constexpr std::array<const char*, 3> kPlaneLabels = {"vantrel y", "vantrel cb", "vantrel cr"};

// The plane's stride becomes the unpack row length, so padded rows upload straight from the
// decoder's memory; the caller sets alignment 1 beforehand and resets the row length afterwards.
void upload_plane(GLuint tex, const media::Plane& plane, uint32_t w, uint32_t h) {
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(plane.stride()));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RED,
                  GL_UNSIGNED_BYTE, plane.bytes().data());
}

bool plane_holds(const media::Plane& p, uint32_t w, uint32_t h) { return p.width() >= w && p.height() >= h; }

}  // namespace

// Sizes are clamped to 32 bits; for 4:2:0, w - w / 2 rounds half up, so a width of 1921 gives
// chroma 961 and 1920 gives 960.
PlaneSizes plane_sizes(const media::DisplayFrame& f) {
  const auto w = static_cast<uint32_t>(std::min<uint64_t>(f.width, UINT32_MAX));
  const auto h = static_cast<uint32_t>(std::min<uint64_t>(f.height, UINT32_MAX));
  if (f.chroma444) return {w, h, w, h};
  return {w, h, w - w / 2, h - h / 2};
}

VideoParams video_params(const media::DisplayFrame& f, const UvRect& uv, bool srgb) {
  VideoParams p;
  p.uv_min = {uv.min_x, uv.min_y};
  p.uv_max = {uv.max_x, uv.max_y};
  // Moves chroma lookups right by half a luma pixel (0.5 / 1920 of the width for a 1920 picture);
  // the max avoids dividing by zero.
  p.chroma_offset = {f.chroma444 ? 0.0f : 0.5f / static_cast<float>(std::max<uint64_t>(f.width, 1)), 0.0f};
  // Limited range maps Y 16..235 onto 0..1 and chroma's 224 steps around 128 onto -0.5..0.5; full
  // range only recentres chroma.
  p.y_offset = f.full_range ? 0.0f : 16.0f / 255.0f;
  p.y_scale = f.full_range ? 1.0f : 255.0f / 219.0f;
  p.c_scale = f.full_range ? 1.0f : 255.0f / 224.0f;
  // On an sRGB target the shader outputs linear values, which the target encodes back on write.
  p.linear_out = srgb ? 1.0f : 0.0f;
  p.c_offset = 128.0f / 255.0f;
  return p;
}

// glDelete* ignores zero names, so this also runs cleanly before the first picture.
VideoResources::~VideoResources() {
  glDeleteTextures(3, tex_.data());
  glDeleteBuffers(1, &ubo_);
  glDeleteSamplers(1, &sampler_);
  glDeleteVertexArrays(1, &vao_);
  glDeleteProgram(program_);
}

std::unique_ptr<VideoResources> install_video_renderer(bool srgb_target) {
  std::unique_ptr<VideoResources> r(new VideoResources());
  r->program_ = link_program(std::string(kParams) + std::string(kQuadVertexMain), std::string(kParams) + std::string(kFragment),
                             "vantrel video");
  // Binding point 0 here matches the glBindBufferBase in `video_paint`.
  glUniformBlockBinding(r->program_, glGetUniformBlockIndex(r->program_, "Params"), 0);
  // The sampler units are set with this program current, then the previous program is restored so
  // the caller's GL state is left unchanged.
  GLint last_program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &last_program);
  glUseProgram(r->program_);
  glUniform1i(glGetUniformLocation(r->program_, "plane_y"), 0);
  glUniform1i(glGetUniformLocation(r->program_, "plane_cb"), 1);
  glUniform1i(glGetUniformLocation(r->program_, "plane_cr"), 2);
  glUseProgram(static_cast<GLuint>(last_program));
  glGenVertexArrays(1, &r->vao_);
  r->sampler_ = make_linear_sampler();
  r->ubo_ = make_uniform_buffer(sizeof(VideoParams));
  label_object(GL_PROGRAM, r->program_, "vantrel video");
  label_object(GL_SAMPLER, r->sampler_, "vantrel video");
  label_object(GL_BUFFER, r->ubo_, "vantrel video");
  r->target_is_srgb_ = srgb_target;
  // `pending_` belongs to the resources, so the captured pointer lives as long as the callback;
  // prepare always runs, the draw only when `apply_paint_rect` accepts the rectangle.
  r->pending_.set_run([p = r.get()](const VideoPaintCallback& cb, const ImDrawCmd& cmd, const ImVec4& rect) {
    video_prepare(*p, cb);
    if (apply_paint_rect(cmd, rect)) video_paint(*p);
  });
  return r;
}

void video_prepare(VideoResources& r, const VideoPaintCallback& cb) {
  if (!cb.frame) return;
  const media::DisplayFrame& f = *cb.frame;
  // A generation already seen skips straight to the uniforms, so a picture uploads once however
  // many frames show it.
  if (f.generation != r.last_generation_) {
    const PlaneSizes s = plane_sizes(f);
    const bool fits = s.width > 0 && s.height > 0 && plane_holds(f.y, s.width, s.height) &&
                      plane_holds(f.cb, s.chroma_width, s.chroma_height) &&
                      plane_holds(f.cr, s.chroma_width, s.chroma_height);
    if (fits) {
      // Chroma dimensions follow from the width, height and 4:4:4 flag, so comparing those three
      // decides whether all three textures must be made again.
      if (r.tex_[0] == 0 || s.width != r.tex_w_ || s.height != r.tex_h_ || f.chroma444 != r.tex_444_) {
        if (r.tex_[0] != 0) glDeleteTextures(3, r.tex_.data());
        glGenTextures(3, r.tex_.data());
        for (int i = 0; i < 3; ++i) {
          const GLsizei w = static_cast<GLsizei>(std::max<uint32_t>(i == 0 ? s.width : s.chroma_width, 1));
          const GLsizei h = static_cast<GLsizei>(std::max<uint32_t>(i == 0 ? s.height : s.chroma_height, 1));
          glBindTexture(GL_TEXTURE_2D, r.tex_[i]);
          // With only level 0 defined, the texture is complete whatever the minification filter.
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
          glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
          label_object(GL_TEXTURE, r.tex_[i], kPlaneLabels[i]);
        }
        r.tex_w_ = s.width;
        r.tex_h_ = s.height;
        r.tex_444_ = f.chroma444;
        ++r.counters_.texture_sets;
      }
      // Alignment 1 lets rows of any byte length upload; afterwards alignment and row length go
      // back to the GL defaults 4 and 0 and the previous binding is restored.
      GLint last_tex = 0;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_tex);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      upload_plane(r.tex_[0], f.y, s.width, s.height);
      upload_plane(r.tex_[1], f.cb, s.chroma_width, s.chroma_height);
      upload_plane(r.tex_[2], f.cr, s.chroma_width, s.chroma_height);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_tex));
      r.counters_.plane_uploads += 3;
      // A 1920 x 1080 4:2:0 picture counts 2073600 + 2 * 960 * 540 = 3110400 bytes.
      r.counters_.uploaded_bytes += uint64_t{s.width} * s.height + 2 * uint64_t{s.chroma_width} * s.chroma_height;
      r.have_picture_ = true;
    }
    // A picture that cannot be uploaded is not tried again every frame.
    r.last_generation_ = f.generation;
  }
  // Uniforms are written on every prepare, because the texture coordinates can change while the
  // picture stays the same.
  const VideoParams p = video_params(f, cb.uv, r.target_is_srgb_);
  glBindBuffer(GL_UNIFORM_BUFFER, r.ubo_);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof p, &p);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  ++r.counters_.uniform_writes;
}

void video_paint(VideoResources& r) {
  if (!r.have_picture_) return;
  glDisable(GL_BLEND);
  glUseProgram(r.program_);
  glBindVertexArray(r.vao_);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, r.ubo_);
  for (GLuint i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, r.tex_[i]);
    glBindSampler(i, r.sampler_);
  }
  // Two triangles; the bound vertex array holds no buffers.
  glDrawArrays(GL_TRIANGLES, 0, 6);
  // Unbinding the samplers lets later draws use their textures' own parameters again, and unit 0
  // is left active.
  for (GLuint i = 0; i < 3; ++i) glBindSampler(i, 0);
  glActiveTexture(GL_TEXTURE0);
  ++r.counters_.draws;
}

void add_video_paint(ImDrawList* list, VideoResources& res, ImVec2 min, ImVec2 max, VideoPaintCallback cb) {
  // The frame's signature: the place, the texture coordinates and the picture
  // (something new while a picture waits for upload).
  uint64_t place[4];
  const ImVec4 rect(min.x, min.y, max.x, max.y);
  // The raw bits of the float rectangle and texture coordinates enter the signature, so any move
  // or crop marks the frame as changed.
  std::memcpy(place, &rect, sizeof rect);
  std::memcpy(place + 2, &cb.uv, sizeof cb.uv);
  for (uint64_t v : place) add_frame_signature(v);
  if (cb.frame) add_frame_signature(cb.frame->generation);
  // While a new picture waits to be uploaded, each frame gets a signature no earlier frame had and
  // so counts as changed.
  if (cb.frame && cb.frame->generation != res.last_generation_) add_frame_signature(fresh_frame_signature());
  res.pending_.add(list, std::move(cb), ImVec4(min.x, min.y, max.x, max.y));
}

}  // namespace vt::app
