#include "shell/window_shell.h"

#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "shell/frame_pacer.h"
#include "shell/gl_api.h"
#include "vt/platform/heap.h"

namespace vt::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the frame being built added beyond its draw lists, and the earliest
// frame it asked for (window thread).
thread_local uint64_t t_signature = 0;
thread_local std::optional<SteadyClock::time_point> t_frame_due;

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 33);
}

// A cheap hash of bytes, eight at a time.
uint64_t mix_bytes(uint64_t h, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    h = mix(h, v);
  }
  uint64_t tail = size;
  for (; i < size; ++i) tail = (tail << 8) | p[i];
  return mix(h, tail);
}

template <typename T>
uint64_t mix_value(uint64_t h, const T& v) {
  return mix_bytes(h, &v, sizeof v);
}

// Everything ImGui's renderer reads of the draw data, and the size.
uint64_t draw_signature(const ImDrawData* d, int w, int h) {
  uint64_t sig = mix(mix(0, static_cast<uint64_t>(w)), static_cast<uint64_t>(h));
  if (d == nullptr) return sig;
  sig = mix_value(mix_value(mix_value(sig, d->DisplayPos), d->DisplaySize), d->FramebufferScale);
  for (int i = 0; i < d->CmdListsCount; ++i) {
    const ImDrawList* list = d->CmdLists[i];
    sig = mix_bytes(sig, list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    sig = mix_bytes(sig, list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : list->CmdBuffer) {
      // A callback's data changes every frame (it is the frame's own entry):
      // what it draws comes in through `add_frame_signature`.
      sig = mix_value(sig, c.ClipRect);
      sig = mix_value(sig, c.TextureId);
      sig = mix(mix(mix(sig, c.VtxOffset), c.IdxOffset), c.ElemCount);
      sig = mix(sig, reinterpret_cast<uintptr_t>(c.UserCallback));
    }
  }
  return sig;
}

// The SDL event type of repaint requests, registered once per process.
std::atomic<uint32_t> g_repaint_event{0};

uint32_t repaint_event_type() {
  uint32_t t = g_repaint_event.load();
  if (t == 0) {
    const uint32_t reg = SDL_RegisterEvents(1);
    t = reg == static_cast<uint32_t>(-1) ? static_cast<uint32_t>(SDL_USEREVENT) : reg;
    g_repaint_event.store(t);
  }
  return t;
}

using StartKind = StartError::Kind;

// SDL's text for the call that just failed; empty when it has none.
std::string sdl_error() {
  const char* e = SDL_GetError();
  return e != nullptr ? std::string(e) : std::string();
}

StartError start_error(StartKind kind, std::string detail = {}) {
  return StartError{.kind = kind, .detail = std::move(detail)};
}

// The version at the start of GL_VERSION ("3.0 Mesa 22.3.6": 3 and 0; an
// OpenGL ES text does not count); none without one.
std::optional<std::pair<int, int>> gl_version(const char* text) {
  int major = 0, minor = 0;
  if (text == nullptr || std::sscanf(text, "%d.%d", &major, &minor) != 2) return std::nullopt;
  return std::pair{major, minor};
}

std::string gl_string(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text != nullptr ? std::string(text) : std::string();
}

// The current context is not OpenGL 3.3 core: its version and renderer, as
// the driver names them.
StartError gl_too_old() {
  StartError error = start_error(StartKind::GlTooOld);
  error.gl_version = gl_string(GL_VERSION);
  error.gl_renderer = gl_string(GL_RENDERER);
  return error;
}

// Why the window has no OpenGL 3.3 core context: what the driver offers when
// asked for a context of its own choice (no version, no profile), or why it
// makes none. SDL's text for the refused 3.3 context is not used: on Windows
// it carries whatever error the thread last had.
StartError why_no_gl33(SDL_Window* window) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
  SDL_ClearError();
  SDL_GLContext probe = SDL_GL_CreateContext(window);
  if (probe == nullptr) return start_error(StartKind::NoGlContext, sdl_error());
  StartError error = gl_too_old();
  SDL_GL_MakeCurrent(window, nullptr);
  SDL_GL_DeleteContext(probe);
  return error;
}

int button_index(uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return -1;
  }
}

}  // namespace

std::expected<void, StartError> init_video() {
  SDL_ClearError();  // what a failure says is the failing call's own text
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    return std::unexpected(start_error(StartKind::VideoUnavailable, sdl_error()));
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  const std::string name = driver != nullptr ? driver : "";
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  if ((name == "offscreen" || name == "dummy") && (asked == nullptr || *asked == '\0')) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    const char* display = SDL_getenv("DISPLAY");
    const bool unset = display == nullptr || *display == '\0';
    return std::unexpected(start_error(unset ? StartKind::DisplayNotSet : StartKind::NoDisplay));
  }
  return {};
}

std::expected<std::unique_ptr<WindowShell>, StartError> WindowShell::open(const ShellConfig& config) {
  std::unique_ptr<WindowShell> shell(new WindowShell());
  if (auto video = init_video(); !video) return std::unexpected(video.error());
  shell->video_ = true;
  shell->key_order_ = platform::keep_key_order();
  shell->scale_ = (config.scale > 0 && std::isfinite(config.scale)) ? config.scale : 1.0f;
  const float s = shell->scale_;

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (config.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  const int w = static_cast<int>(std::lround(config.width * s));
  const int h = static_cast<int>(std::lround(config.height * s));
  SDL_ClearError();
  shell->window_ = SDL_CreateWindow(config.title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                   SDL_WINDOWPOS_CENTERED_DISPLAY(0), w, h, flags);
  if (shell->window_ == nullptr) return std::unexpected(start_error(StartKind::WindowNotMade, sdl_error()));
  SDL_SetWindowMinimumSize(shell->window_, static_cast<int>(std::lround(config.min_width * s)),
                           static_cast<int>(std::lround(config.min_height * s)));
  if (config.icon && config.icon->width > 0 && config.icon->pixels.size() == config.icon->width * config.icon->height * 4) {
    auto& pic = *config.icon;
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(pic.pixels.data()), static_cast<int>(pic.width), static_cast<int>(pic.height), 32,
        static_cast<int>(pic.width * 4), SDL_PIXELFORMAT_RGBA32);
    if (surface != nullptr) {
      SDL_SetWindowIcon(shell->window_, surface);
      SDL_FreeSurface(surface);
    }
  }

  // Software OpenGL allocates and frees a frame's memory every frame.
  platform::keep_heap_for_reuse();
  shell->gl_ = SDL_GL_CreateContext(shell->window_);
  if (shell->gl_ == nullptr) return std::unexpected(why_no_gl33(shell->window_));
  SDL_ClearError();
  if (SDL_GL_MakeCurrent(shell->window_, shell->gl_) != 0) {
    return std::unexpected(start_error(StartKind::GlContextUnusable, sdl_error()));
  }
  // A driver may hand out a context older than the one asked for.
  if (const auto version = gl_version(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
      !version || *version < std::pair{3, 3}) {
    return std::unexpected(gl_too_old());
  }
  SDL_GL_SetSwapInterval(config.vsync ? 1 : 0);
  if (auto missing = load_gl_entry_points(); !missing.empty()) {
    return std::unexpected(start_error(StartKind::GlFunctionMissing, std::move(missing)));
  }

  IMGUI_CHECKVERSION();
  shell->imgui_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window keeps no state between runs
  io.LogFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(shell->window_, shell->gl_)) {
    return std::unexpected(start_error(StartKind::InputUnavailable));
  }
  shell->platform_backend_ = true;
  // The back end sets the pointer's shape at every frame, an X request each
  // time; the shell sets it when it changes (apply_mouse_cursor).
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  constexpr std::pair<ImGuiMouseCursor, SDL_SystemCursor> kShapes[] = {
      {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW},        {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM},
      {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL},  {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS},
      {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE},    {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW},
      {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE}, {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND},
      {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO},
  };
  for (const auto& [shape, system] : kShapes) shell->cursors_[shape] = SDL_CreateSystemCursor(system);
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    return std::unexpected(start_error(StartKind::RendererUnavailable));
  }
  shell->renderer_backend_ = true;

  const uint32_t type = repaint_event_type();
  shell->repaint_ = std::make_shared<const std::function<void()>>([type, latch = shell->repaint_latch_] {
    // Posting after SDL has shut down fails harmlessly.
    latch->request([type] {
      SDL_Event e{};
      e.type = type;
      return SDL_PushEvent(&e) == 1;
    });
  });
  shell->drops_ = std::make_unique<platform::FileDropTarget>(shell->window_, [hook = shell->repaint_] { (*hook)(); });
  return shell;
}

WindowShell::~WindowShell() {
  drops_.reset();  // while the window is there to unregister from
  key_order_ = {};  // while SDL's events are there
  if (imgui_ != nullptr) ImGui::SetCurrentContext(imgui_);
  if (renderer_backend_) ImGui_ImplOpenGL3_Shutdown();
  if (platform_backend_) ImGui_ImplSDL2_Shutdown();
  if (imgui_ != nullptr) ImGui::DestroyContext(imgui_);
  if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
  for (SDL_Cursor* c : cursors_) {
    if (c != nullptr) SDL_FreeCursor(c);
  }
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void WindowShell::handle_event(const SDL_Event& e, bool& wants_frame) {
  if (e.type == repaint_event_type()) {
    repaint_latch_->taken();
    wants_frame = true;
    return;
  }
  if (drops_->handle_event(e)) wants_frame = true;
  if (e.type == SDL_SYSWMEVENT) return;
  ImGui_ImplSDL2_ProcessEvent(&e);
  ImGuiIO& io = ImGui::GetIO();
  switch (e.type) {
    case SDL_QUIT:
      quit_ = true;
      break;
    case SDL_WINDOWEVENT:
      // Uncovered, resized, shown again: the picture must be drawn anew.
      spoilt_ = true;
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) pointer_.pos = ImVec2(-FLT_MAX, -FLT_MAX);
      break;
    case SDL_MOUSEMOTION:
      pointer_.pos = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
      inputs_.push_back(PointerInput{PointerInput::Kind::Move, pointer_.pos});
      break;
    case SDL_MOUSEWHEEL: {
      const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      PointerInput in{PointerInput::Kind::Wheel, pointer_.pos};
      in.dx = -flip * e.wheel.preciseX;
      in.dy = flip * e.wheel.preciseY;
      in.zoom_modifier = (SDL_GetModState() & KMOD_CTRL) != 0;
      inputs_.push_back(in);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      pointer_.pos = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
      const int i = button_index(e.button.button);
      if (i >= 0) {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        pointer_.down[i] = down;
        if (down) pointer_.pressed[i] = true;
        PointerInput in{PointerInput::Kind::Button, pointer_.pos};
        in.button = i;
        in.pressed = down;
        inputs_.push_back(in);
      }
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      // The event's own modifiers, not the system's state at pump time.
      const auto mod = e.key.keysym.mod;
      io.KeyShift = (mod & KMOD_SHIFT) != 0;
      io.KeyCtrl = (mod & KMOD_CTRL) != 0;
      io.KeyAlt = (mod & KMOD_ALT) != 0;
      io.KeySuper = (mod & KMOD_GUI) != 0;
      break;
    }
    case SDL_DROPFILE:
      SDL_free(e.drop.file);  // taken by drops_
      break;
    default:
      break;
  }
  wants_frame = true;
}

void WindowShell::take_event(const SDL_Event& e, bool& wants_frame) {
  if (KeyFrameGate::is_keyboard_event(e) && (!held_keys_.empty() || !key_gate_.admit(e))) {
    held_keys_.push_back(e);
    wants_frame = true;
    return;
  }
  handle_event(e, wants_frame);
}

bool WindowShell::pump_events(int wait_ms) {
  ImGui::SetCurrentContext(imgui_);
  bool wants_frame = false;
  if (std::exchange(frame_began_, false) && !held_keys_.empty()) {
    // What the last frame could not show goes into this one, in order, ahead
    // of anything newer; what still can't wait for the one after.
    for (const SDL_Event& held : std::exchange(held_keys_, {})) take_event(held, wants_frame);
    wants_frame = true;
  }
  if (!held_keys_.empty()) wait_ms = 0;
  SDL_Event e;
  if (wait_ms != 0) {
    const int got = wait_ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, wait_ms);
    if (got != 0) take_event(e, wants_frame);
  }
  while (SDL_PollEvent(&e) != 0) take_event(e, wants_frame);
  return wants_frame;
}

void WindowShell::begin_frame() {
  ImGui::SetCurrentContext(imgui_);
  SDL_GL_MakeCurrent(window_, gl_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pointer_.pos;
  frame_inputs_ = std::exchange(inputs_, {});
  t_signature = 0;
  t_frame_due.reset();
  for (int i = 0; i < 5; ++i) {
    io.MouseDown[i] = pointer_.down[i] || pointer_.pressed[i];
    pointer_.pressed[i] = false;
  }
  key_gate_.next_frame();
  frame_began_ = true;
  ImGui::NewFrame();
}

void WindowShell::apply_mouse_cursor() {
  ImGuiMouseCursor wanted = ImGui::GetIO().MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor();
  if (wanted < ImGuiMouseCursor_None || wanted >= ImGuiMouseCursor_COUNT) wanted = ImGuiMouseCursor_Arrow;
  if (wanted == shown_cursor_) return;
  shown_cursor_ = wanted;
  if (wanted == ImGuiMouseCursor_None) {
    SDL_ShowCursor(SDL_DISABLE);
    return;
  }
  SDL_Cursor* cursor = cursors_[wanted] != nullptr ? cursors_[wanted] : cursors_[ImGuiMouseCursor_Arrow];
  if (cursor != nullptr) SDL_SetCursor(cursor);
  SDL_ShowCursor(SDL_ENABLE);
}

bool WindowShell::end_frame(RgbaPicture* read_back) {
  drops_->set_accepts_files(std::exchange(accepts_files_, false));
  ImGui::Render();
  apply_mouse_cursor();
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  frame_due_ = t_frame_due;
  const uint64_t signature = mix(draw_signature(ImGui::GetDrawData(), w, h), t_signature);
  if (read_back == nullptr && !spoilt_ && shown_ == signature) {
    ++frames_unchanged_;
    return false;
  }
  shown_ = signature;
  ++frames_rendered_;
  // The GL driver takes the size of the buffer it draws into from the window
  // when the context is bound and again with the first drawing after each
  // swap (Mesa asks the X server for the window's geometry then); SDL's size,
  // which the frame is laid out for, comes from the window's events. So a
  // frame of a new size may go into a buffer taken before the change: the
  // window's first frame goes into the one taken when the context was bound
  // at its opening, and a window manager or a quick maximise may have resized
  // the window since. The new layout then shows cut to the old size, the rest
  // of the window unpainted, and every frame after it is the same drawing.
  // The frame after a change of size is therefore drawn as well: its buffer
  // is taken after this swap, at the size the window has by then.
  const std::pair size{w, h};
  spoilt_ = drawn_size_ != size;
  drawn_size_ = size;
  glViewport(0, 0, w, h);
  glClearColor(8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (read_back != nullptr) *read_back = read_framebuffer(w, h);
  SDL_GL_SwapWindow(window_);
  return true;
}

std::optional<std::chrono::milliseconds> WindowShell::requested_wait() const {
  if (spoilt_) return std::chrono::milliseconds(0);  // the next frame must be drawn
  if (!frame_due_) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*frame_due_ - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void add_frame_signature(uint64_t value) { t_signature = mix(t_signature, value); }

void request_frame_within(std::chrono::milliseconds delay) {
  const auto due = SteadyClock::now() + delay;
  if (!t_frame_due || due < *t_frame_due) t_frame_due = due;
}

uint64_t fresh_frame_signature() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

std::vector<std::filesystem::path> WindowShell::take_dropped_files() { return drops_->take_dropped_files(); }

bool WindowShell::files_hovering() const { return drops_->files_hovering(); }

std::optional<ImVec2> WindowShell::monitor_size() const {
  const int display = SDL_GetWindowDisplayIndex(window_);
  SDL_Rect bounds{};
  if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) {
    return std::nullopt;
  }
  return ImVec2(static_cast<float>(bounds.w), static_cast<float>(bounds.h));
}

std::chrono::nanoseconds WindowShell::refresh_interval() const {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window_);
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return app::refresh_interval(0);
  return app::refresh_interval(mode.refresh_rate);
}

bool WindowShell::fullscreen() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0; }

void WindowShell::set_fullscreen(bool on) { SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); }

RgbaPicture read_framebuffer(int width, int height) {
  RgbaPicture pic;
  if (width <= 0 || height <= 0) return pic;
  pic.width = static_cast<uint64_t>(width);
  pic.height = static_cast<uint64_t>(height);
  std::vector<uint8_t> raw(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  pic.pixels.resize(raw.size());
  const size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::copy_n(&raw[static_cast<size_t>(height - 1 - y) * row], row, &pic.pixels[static_cast<size_t>(y) * row]);
  }
  // The window is opaque on screen whatever alpha the frame ends with.
  for (size_t i = 3; i < pic.pixels.size(); i += 4) pic.pixels[i] = 255;
  return pic;
}

}  // namespace vt::app
