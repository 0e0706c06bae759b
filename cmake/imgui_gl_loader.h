// Forced into the ImGui OpenGL 3 back end: GL entry points straight from
// libGL (which exports every core function) in place of the package's bundled
// loader, whose table is one entry short and is written past its end.
#pragma once
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
