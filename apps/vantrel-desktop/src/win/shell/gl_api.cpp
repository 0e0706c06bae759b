/*
 * Defines a null pointer for each listed GL entry point and fills them from the current context
 * through `SDL_GL_GetProcAddress`.
 */
#include "shell/gl_api.h"

#include <SDL2/SDL_video.h>

#define VT_GL_DEFINE(name, type) type name = nullptr;
VT_GL_ENTRY_POINTS(VT_GL_DEFINE)
VT_GL_OPTIONAL_ENTRY_POINTS(VT_GL_DEFINE)
#undef VT_GL_DEFINE

namespace vt::app {

std::string load_gl_entry_points() {
  std::string missing;
#define VT_GL_LOAD(name, type)                                                   \
  name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));                   \
  if (name == nullptr && missing.empty()) missing = #name;
  // Every required lookup runs even after a miss; only the first missing name is kept, and
  // optional ones never count as missing.
  VT_GL_ENTRY_POINTS(VT_GL_LOAD)
#undef VT_GL_LOAD
#define VT_GL_LOAD_OPTIONAL(name, type) name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));
  VT_GL_OPTIONAL_ENTRY_POINTS(VT_GL_LOAD_OPTIONAL)
#undef VT_GL_LOAD_OPTIONAL
  return missing;
}

}  // namespace vt::app
