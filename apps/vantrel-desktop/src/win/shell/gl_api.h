#pragma once
// The GL API on Windows. opengl32.dll exports only OpenGL 1.1: every later
// entry point the renderers call is looked up in the current context once it
// exists (`load_gl_entry_points`) and called through a pointer of the same
// name, so the renderers' code reads the same on every system.
#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

// The entry points beyond OpenGL 1.1, each with its pointer type.
#define VT_GL_ENTRY_POINTS(X)                                                         \
  X(glActiveTexture, PFNGLACTIVETEXTUREPROC)                                          \
  X(glAttachShader, PFNGLATTACHSHADERPROC)                                            \
  X(glBindBuffer, PFNGLBINDBUFFERPROC)                                                \
  X(glBindBufferBase, PFNGLBINDBUFFERBASEPROC)                                        \
  X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                                      \
  X(glBindSampler, PFNGLBINDSAMPLERPROC)                                              \
  X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC)                                      \
  X(glBufferData, PFNGLBUFFERDATAPROC)                                                \
  X(glBufferSubData, PFNGLBUFFERSUBDATAPROC)                                          \
  X(glCompileShader, PFNGLCOMPILESHADERPROC)                                          \
  X(glCreateProgram, PFNGLCREATEPROGRAMPROC)                                          \
  X(glCreateShader, PFNGLCREATESHADERPROC)                                            \
  X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC)                                          \
  X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)                                \
  X(glDeleteProgram, PFNGLDELETEPROGRAMPROC)                                          \
  X(glDeleteSamplers, PFNGLDELETESAMPLERSPROC)                                        \
  X(glDeleteShader, PFNGLDELETESHADERPROC)                                            \
  X(glDeleteVertexArrays, PFNGLDELETEVERTEXARRAYSPROC)                                \
  X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC)                            \
  X(glGenBuffers, PFNGLGENBUFFERSPROC)                                                \
  X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                                      \
  X(glGenSamplers, PFNGLGENSAMPLERSPROC)                                              \
  X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC)                                      \
  X(glGetFramebufferAttachmentParameteriv, PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC) \
  X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC)                                  \
  X(glGetProgramiv, PFNGLGETPROGRAMIVPROC)                                            \
  X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC)                                    \
  X(glGetShaderiv, PFNGLGETSHADERIVPROC)                                              \
  X(glGetStringi, PFNGLGETSTRINGIPROC)                                                \
  X(glGetUniformBlockIndex, PFNGLGETUNIFORMBLOCKINDEXPROC)                            \
  X(glGetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC)                                \
  X(glLinkProgram, PFNGLLINKPROGRAMPROC)                                              \
  X(glSamplerParameterf, PFNGLSAMPLERPARAMETERFPROC)                                  \
  X(glSamplerParameteri, PFNGLSAMPLERPARAMETERIPROC)                                  \
  X(glShaderSource, PFNGLSHADERSOURCEPROC)                                            \
  X(glUniform1i, PFNGLUNIFORM1IPROC)                                                  \
  X(glUniform4f, PFNGLUNIFORM4FPROC)                                                  \
  X(glUniform4fv, PFNGLUNIFORM4FVPROC)                                                \
  X(glUniformBlockBinding, PFNGLUNIFORMBLOCKBINDINGPROC)                              \
  X(glUseProgram, PFNGLUSEPROGRAMPROC)

// Only with KHR_debug (the renderers ask for it before they call these).
#define VT_GL_OPTIONAL_ENTRY_POINTS(X)      \
  X(glObjectLabel, PFNGLOBJECTLABELPROC)    \
  X(glGetObjectLabel, PFNGLGETOBJECTLABELPROC)

#define VT_GL_DECLARE(name, type) extern type name;
VT_GL_ENTRY_POINTS(VT_GL_DECLARE)
VT_GL_OPTIONAL_ENTRY_POINTS(VT_GL_DECLARE)
#undef VT_GL_DECLARE

namespace vt::app {
// Looks every entry point up in the current context; the name of the first
// one missing when the context lacks it (the window then does not open).
std::string load_gl_entry_points();
}  // namespace vt::app
