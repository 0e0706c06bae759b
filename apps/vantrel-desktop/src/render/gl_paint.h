#pragma once
// What the GPU renderers share: GL entry points straight from libGL, shader
// programs, the screen rectangle of a paint callback inside ImGui's render,
// and whether the window's target encodes to sRGB.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <imgui.h>

#include <list>
#include <string_view>

namespace vt::app {

// The visible part of a picture in texture coordinates.
struct UvRect {
  float min_x = 0, min_y = 0, max_x = 1, max_y = 1;
  bool operator==(const UvRect&) const = default;
};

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

// Paint callbacks of one renderer waiting for ImGui's render: each lives
// until it has been drawn or two frames have passed (a frame built but never
// rendered).
template <typename Item>
class PendingPaints {
 public:
  struct Entry {
    Item item;
    ImVec4 rect;
    int frame = 0;
    void* context = nullptr;  // the renderer's resources
  };
  Entry* add(Item item, ImVec4 rect, void* context) {
    const int now = ImGui::GetFrameCount();
    entries_.remove_if([now](const Entry& e) { return e.frame < now - 1; });
    entries_.push_back(Entry{std::move(item), rect, now, context});
    return &entries_.back();
  }
  void remove(const Entry* e) {
    entries_.remove_if([e](const Entry& x) { return &x == e; });
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::list<Entry> entries_;
};

}  // namespace vt::app
