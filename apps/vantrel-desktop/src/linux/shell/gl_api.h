#pragma once
// The GL API on Linux: libGL exports every entry point the renderers call, so
// there is nothing to look up.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

namespace vt::app {
// What the Windows form looks up in the context; here nothing is missing.
inline std::string load_gl_entry_points() { return {}; }
}  // namespace vt::app
