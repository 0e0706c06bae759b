#pragma once
#include <cstdint>
#include <string>

namespace vt::app {

// Why the window could not start: what failed, with what the system said
// about it, kept as the system gave it (SDL's text, the graphics driver's
// OpenGL version and renderer, a missing GL function). The application says
// it in the user's language (`start_error_text`, app/window.h).
struct StartError {
  enum class Kind : uint8_t {
    NoDisplay,            // SDL reaches no display that shows something
    DisplayNotSet,        // the same, and DISPLAY is not set
    VideoUnavailable,     // SDL's video can't start; `detail`: SDL's text
    WindowNotMade,        // SDL made no window; `detail`: SDL's text
    NoGlContext,          // the driver makes no OpenGL context at all; `detail`: SDL's text
    GlTooOld,             // no OpenGL 3.3 core context; `gl_version`, `gl_renderer`: the one the driver makes
    GlContextUnusable,    // the context can't be made current; `detail`: SDL's text
    GlFunctionMissing,    // `detail`: the GL function the driver lacks
    InputUnavailable,     // the GUI toolkit's input back end can't start
    RendererUnavailable,  // the GUI toolkit's OpenGL back end can't start, or the App has no GPU renderer
  };
  Kind kind = Kind::RendererUnavailable;
  std::string detail;
  // GL_VERSION and GL_RENDERER exactly as the driver gives them; empty when
  // it gives none.
  std::string gl_version, gl_renderer;
};

}  // namespace vt::app
