/*
 * GL helpers shared by the renderers. They compile and link shader programs, aborting on any
 * failure, and upload RGBA textures. They also make samplers and uniform buffers, and label
 * objects where debug labels exist. One checks whether the draw target encodes to sRGB, and
 * another maps a paint callback's rectangle to a viewport and scissor. The texture upload saves
 * and restores the binding and unpack state it touches. apply_paint_rect leaves its viewport and
 * scissor set for the callback's drawing.
 */
#include "render/gl_paint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vt::app {
namespace {

// On a failed compile, prints the label and the GL log and aborts, so callers only ever receive a
// compiled shader.
GLuint compile(GLenum kind, std::string_view text, const char* label) {
  const GLuint s = glCreateShader(kind);
  const char* src = text.data();
  const GLint len = static_cast<GLint>(text.size());
  glShaderSource(s, 1, &src, &len);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok == 0) {
    // GL writes at most 4095 characters plus a terminator here, so a longer log is cut short.
    std::string log(4096, '\0');
    glGetShaderInfoLog(s, static_cast<GLsizei>(log.size()), nullptr, log.data());
    std::fprintf(stderr, "%s: shader does not compile: %s\n", label, log.c_str());
    std::abort();
  }
  return s;
}

}  // namespace

GLuint link_program(std::string_view vertex, std::string_view fragment, const char* label) {
  const GLuint vs = compile(GL_VERTEX_SHADER, vertex, label);
  const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment, label);
  const GLuint p = glCreateProgram();
  glAttachShader(p, vs);
  glAttachShader(p, fs);
  glLinkProgram(p);
  // The shaders stay attached to the program, so GL only flags them for deletion and frees them
  // with it; no shader names need tracking.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (ok == 0) {
    std::string log(4096, '\0');
    glGetProgramInfoLog(p, static_cast<GLsizei>(log.size()), nullptr, log.data());
    std::fprintf(stderr, "%s: program does not link: %s\n", label, log.c_str());
    std::abort();
  }
  return p;
}

GLuint upload_rgba_texture(const uint8_t* rgba, uint32_t width, uint32_t height) {
  // Saved so the caller's texture binding and unpack settings come back unchanged after the
  // upload.
  GLint bound = 0, row_length = 0, alignment = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (tex == 0) return 0;
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Row length 0 and alignment 1 make GL read the rows tightly packed (width * 4 bytes each),
  // overriding whatever row length another upload left set.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return tex;
}

GLuint make_linear_sampler() {
  GLuint s = 0;
  glGenSamplers(1, &s);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 0.0f);
  glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, 32.0f);
  return s;
}

GLuint make_uniform_buffer(GLsizeiptr size) {
  GLuint b = 0;
  glGenBuffers(1, &b);
  glBindBuffer(GL_UNIFORM_BUFFER, b);
  // Null data allocates `size` bytes without contents; they are written later.
  glBufferData(GL_UNIFORM_BUFFER, size, nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  return b;
}

namespace {

bool has_khr_debug() {
  GLint major = 0, minor = 0, count = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // KHR_debug is core from GL 4.3; older contexts must list it as an extension.
  if (major > 4 || (major == 4 && minor >= 3)) return true;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (name != nullptr && std::string_view(name) == "GL_KHR_debug") return true;
  }
  return false;
}

}  // namespace

void label_object(GLenum kind, GLuint name, const char* label) {
  // Name 0 is skipped. The version and extension list are queried again on every call.
  if (name != 0 && has_khr_debug()) glObjectLabel(kind, name, -1, label);
}

bool target_is_srgb() {
  // Writes are only encoded to sRGB while GL_FRAMEBUFFER_SRGB is enabled, so a disabled flag
  // settles the answer.
  if (glIsEnabled(GL_FRAMEBUFFER_SRGB) == GL_FALSE) return false;
  GLint fbo = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
  GLint encoding = GL_LINEAR;
  // The default framebuffer is queried through GL_BACK_LEFT, an FBO through colour attachment 0.
  // `encoding` starts at GL_LINEAR, so a failed query counts as not sRGB.
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, fbo == 0 ? GL_BACK_LEFT : GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
  // Drains any errors the query raised, so later glGetError checks do not report them.
  while (glGetError() != GL_NO_ERROR) {
  }
  return encoding == GL_SRGB;
}

bool apply_paint_rect(const ImDrawCmd& cmd, const ImVec4& rect) {
  const ImDrawData* dd = ImGui::GetDrawData();
  if (dd == nullptr) return false;
  const ImVec2 off = dd->DisplayPos, sc = dd->FramebufferScale;
  // GL counts framebuffer rows from the bottom, so y values are flipped against this height.
  const float fb_h = dd->DisplaySize.y * sc.y;
  // Example: v = 110, DisplayPos 10 and scale 2 give round(200) = 200 framebuffer pixels.
  auto px = [&](float v, float o, float s) { return std::round((v - o) * s); };
  const float x0 = px(rect.x, off.x, sc.x), x1 = px(rect.z, off.x, sc.x);
  const float y0 = px(rect.y, off.y, sc.y), y1 = px(rect.w, off.y, sc.y);
  // Negated comparisons also reject NaN coordinates.
  if (!(x1 > x0) || !(y1 > y0)) return false;
  // Example: fb_h 800, y0 100 and y1 300 give a viewport at y 500 with height 200.
  glViewport(static_cast<GLint>(x0), static_cast<GLint>(fb_h - y1), static_cast<GLsizei>(x1 - x0),
             static_cast<GLsizei>(y1 - y0));
  // The viewport keeps the whole rectangle so the picture is scaled to it, while the scissor cuts
  // it to the command's clip rectangle.
  const float cx0 = std::max(x0, px(cmd.ClipRect.x, off.x, sc.x));
  const float cx1 = std::min(x1, px(cmd.ClipRect.z, off.x, sc.x));
  const float cy0 = std::max(y0, px(cmd.ClipRect.y, off.y, sc.y));
  const float cy1 = std::min(y1, px(cmd.ClipRect.w, off.y, sc.y));
  if (!(cx1 > cx0) || !(cy1 > cy0)) return false;
  glEnable(GL_SCISSOR_TEST);
  glScissor(static_cast<GLint>(cx0), static_cast<GLint>(fb_h - cy1), static_cast<GLsizei>(cx1 - cx0),
            static_cast<GLsizei>(cy1 - cy0));
  // The scissor test is left enabled and the viewport changed; PendingPaints queues ImGui's
  // render-state reset after each callback.
  return true;
}

}  // namespace vt::app
