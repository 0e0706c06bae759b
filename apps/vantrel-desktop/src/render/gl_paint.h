#pragma once
// What the GPU renderers share: GL entry points (shell/gl_api.h of the
// platform's folder: straight from libGL, or looked up in the context on
// Windows), shader programs, the screen rectangle of a paint callback inside
// ImGui's render, and whether the window's target encodes to sRGB.
#include "shell/gl_api.h"

#include <imgui.h>

#include <functional>
#include <list>
#include <string>
#include <string_view>

namespace vt::app {

// The visible part of a picture in texture coordinates.
struct UvRect {
  float min_x = 0, min_y = 0, max_x = 1, max_y = 1;
  bool operator==(const UvRect&) const = default;
};

// The vertex stage of both renderers (after a uniform block with uv_min and
// uv_max): two triangles filling the viewport, with texture coordinates
// running from uv_min to uv_max.
inline constexpr std::string_view kQuadVertexMain = R"(out vec2 uv;
const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
void main() {
  vec2 t = corners[gl_VertexID];
  gl_Position = vec4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
  uv = uv_min + (uv_max - uv_min) * t;
}
)";

// A linked program of the two stages; aborts with the GL log when the
// program text does not compile (a fault of this program, not of input).
GLuint link_program(std::string_view vertex, std::string_view fragment, const char* label);

// Whether the bound draw framebuffer encodes writes to sRGB (an sRGB colour
// buffer with GL_FRAMEBUFFER_SRGB enabled).
bool target_is_srgb();

// Sets the viewport and scissor of a paint callback: `rect` (ImGui points) in
// the framebuffer ImGui is rendering, cut by the command's clip rectangle.
// False when nothing of it is visible.
bool apply_paint_rect(const ImDrawCmd& cmd, const ImVec4& rect);

// A sampler clamping to the edge with linear filtering and no mipmaps.
GLuint make_linear_sampler();
// A texture holding a straight-alpha RGBA picture (rows top to bottom, tightly
// packed), linear filtering, clamped to the edge; the texture binding and the
// unpack state are left as they were. 0 when no texture could be made.
GLuint upload_rgba_texture(const uint8_t* rgba, uint32_t width, uint32_t height);
// A uniform buffer of `size` bytes, written each frame.
GLuint make_uniform_buffer(GLsizeiptr size);
// Names a GL object (`kind`: GL_TEXTURE, GL_PROGRAM, GL_BUFFER, GL_SAMPLER)
// for GPU debuggers and error messages; nothing where the context lacks
// KHR_debug. The object must exist (bound or used once).
void label_object(GLenum kind, GLuint name, const char* label);

// Paint callbacks of one renderer waiting for ImGui's render. `add` puts one
// into a draw list: when ImGui renders it, `run` gets the item, the draw
// command and the rectangle, and ImGui's own render state is restored
// afterwards. An entry lives until it has been drawn, or two frames have
// passed (a frame built but never rendered).
template <typename Item>
class PendingPaints {
 public:
  using Run = std::function<void(const Item&, const ImDrawCmd&, const ImVec4&)>;
  void set_run(Run run) { run_ = std::move(run); }

  void add(ImDrawList* list, Item item, ImVec4 rect) {
    prune();
    const int now = ImGui::GetFrameCount();
    entries_.push_back(Entry{std::move(item), rect, now, this});
    list->AddCallback(
        [](const ImDrawList*, const ImDrawCmd* cmd) {
          auto* e = static_cast<Entry*>(cmd->UserCallbackData);
          PendingPaints* owner = e->owner;
          owner->run_(e->item, *cmd, e->rect);
          owner->entries_.remove_if([e](const Entry& x) { return &x == e; });
        },
        &entries_.back());
    list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  }
  std::size_t size() const { return entries_.size(); }
  // Drops the entries of frames that were built but never rendered.
  void prune() {
    const int now = ImGui::GetFrameCount();
    entries_.remove_if([now](const Entry& e) { return e.frame < now - 1; });
  }

 private:
  struct Entry {
    Item item;
    ImVec4 rect;
    int frame = 0;
    PendingPaints* owner = nullptr;
  };
  std::list<Entry> entries_;
  Run run_;
};

}  // namespace vt::app
