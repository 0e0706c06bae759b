#pragma once
// What the session views draw with: the window shell, the renderers made at
// window start, the language and the window's full-screen state this frame.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "text/text_tables.h"

namespace vt::app {

class WindowShell;
class VideoResources;      // render/video_renderer.h
class VncScreenResources;  // render/screen_renderer.h

struct SessionViewContext {
  WindowShell* shell = nullptr;  // none in tests that draw without a window
  Language language = Language::English;
  bool is_full_screen = false;
  VideoResources* video = nullptr;        // none: the picture is not drawn
  VncScreenResources* screen = nullptr;   // none: the picture is not drawn
};

// The sound of a host session as the view shows it: no output, the output's
// status text, or the milliseconds of sound queued.
using AudioState = std::optional<std::variant<std::string, uint32_t>>;

}  // namespace vt::app
