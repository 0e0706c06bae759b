/*
 * Drives an app window frame by frame for GUI tests and feeds it synthetic SDL input. A
 * FrameDriver opens a window shell on an Xvfb display; each frame() then pumps pending events,
 * restarts recorder_, and calls the draw_ callback between the shell's begin_frame and end_frame,
 * while read_back() runs one more such frame and keeps its pixels. The input helpers build SDL
 * events and queue them with SDL_PushEvent, so they take effect only at a later frame's pump.
 * AppDriver opens the shell itself and points draw_ at the app's update.
 */
#include "vt/gui_testing/frame_driver.h"

#include <thread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "app/window.h"
#include "vt/ui/theme.h"

namespace vt::gui_testing {

// The theme is applied only after open() has made the shell, and with the same scale the shell was
// given.
FrameDriver::FrameDriver(DriverConfig config, std::function<void()> draw) : draw_(std::move(draw)) {
  open(config);
  if (config.theme) ui::apply_theme(config.scale);
}

FrameDriver::~FrameDriver() = default;

void FrameDriver::open(DriverConfig config) {
  // With no display given, the shared Xvfb server is started on first use; shared() also points
  // DISPLAY at it, so a display made current by an earlier driver does not linger.
  if (config.display != nullptr) {
    config.display->make_current();
  } else {
    XvfbDisplay::shared();
  }
  // The GL driver is pinned before the window makes a GL context, so its libraries stay loaded for
  // the process's life.
  pin_gl_driver();
  app::ShellConfig hc;
  hc.width = config.width;
  hc.height = config.height;
  hc.scale = config.scale;
  // Without vsync, frames don't wait for a screen refresh and run as fast as the software renderer
  // draws.
  hc.vsync = false;
  auto shell = app::WindowShell::open(hc);
  if (!shell) {
    std::fprintf(stderr, "gui tests: %s\n", app::start_error_text(app::Language::English, shell.error()).c_str());
    std::abort();
  }
  shell_ = std::move(*shell);
}

// Events pushed before a call are read by the first frame's pump_events(0), which does not wait;
// an n of 0 draws nothing and reads no events.
void FrameDriver::frame(int n) {
  for (int i = 0; i < n; ++i) {
    shell_->pump_events(0);
    recorder_.begin_frame();
    shell_->begin_frame();
    draw_();
    shell_->end_frame();
  }
}

// Draws one more full frame and fills pic at end_frame, so the picture shows the state after any
// events still queued.
app::RgbaPicture FrameDriver::read_back() {
  shell_->pump_events(0);
  recorder_.begin_frame();
  shell_->begin_frame();
  draw_();
  app::RgbaPicture pic;
  shell_->end_frame(&pic);
  return pic;
}

void FrameDriver::push(SDL_Event e) {
  if (SDL_PushEvent(&e) < 0) {
    std::fprintf(stderr, "gui tests: SDL_PushEvent failed: %s\n", SDL_GetError());
    std::abort();
  }
}

// Coordinates are truncated to whole pixels: 10.9 becomes 10.
void FrameDriver::move_to(ImVec2 p) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = SDL_GetWindowID(shell_->window());
  e.motion.x = static_cast<int>(p.x);
  e.motion.y = static_cast<int>(p.y);
  push(e);
}

void FrameDriver::button(uint32_t type, ImVec2 p, uint8_t button) {
  SDL_Event e{};
  e.type = type;
  e.button.windowID = SDL_GetWindowID(shell_->window());
  e.button.button = button;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = static_cast<int>(p.x);
  e.button.y = static_cast<int>(p.y);
  push(e);
}

void FrameDriver::press(ImVec2 p, uint8_t b) { button(SDL_MOUSEBUTTONDOWN, p, b); }
void FrameDriver::release(ImVec2 p, uint8_t b) { button(SDL_MOUSEBUTTONUP, p, b); }

// Three frames in all, one to hover, one with the button down and one after release, so widgets
// see each step on its own frame.
void FrameDriver::click(ImVec2 p, uint8_t button) {
  move_to(p);
  frame();  // hover first, as a user's pointer would
  press(p, button);
  frame();
  release(p, button);
  frame();
}

// Looks the text up in recorder_, which each frame restarts, so only what the latest frame drew is
// found; when nothing matches, no event is sent and false is returned.
bool FrameDriver::click(std::string_view text) {
  const auto w = recorder_.find(text);
  if (!w) return false;
  click(w->centre());
  return true;
}

void FrameDriver::wheel(float dx, float dy) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = SDL_GetWindowID(shell_->window());
  e.wheel.x = static_cast<int>(dx);
  e.wheel.y = static_cast<int>(dy);
  e.wheel.preciseX = dx;
  e.wheel.preciseY = dy;
  push(e);
}

void FrameDriver::key_event(uint32_t type, SDL_Scancode code, uint16_t mods) {
  SDL_Event e{};
  e.type = type;
  e.key.windowID = SDL_GetWindowID(shell_->window());
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = SDL_GetKeyFromScancode(code);
  e.key.keysym.mod = mods;
  push(e);
}

void FrameDriver::key_down(SDL_Scancode code, uint16_t mods) { key_event(SDL_KEYDOWN, code, mods); }
void FrameDriver::key_up(SDL_Scancode code, uint16_t mods) { key_event(SDL_KEYUP, code, mods); }

// With mods Ctrl|Shift: Ctrl goes down with state LCTRL, Shift with LCTRL|LSHIFT, the key goes
// down, a frame runs, the key comes up, then Shift comes up with LCTRL and Ctrl with none, and a
// last frame runs. The carried state names only left-side keys.
void FrameDriver::key(SDL_Scancode code, uint16_t mods) {
  // As typed: the modifier keys go down first and come up last.
  struct Modifier {
    uint16_t mask;
    SDL_Scancode code;
  };
  static constexpr Modifier kModifiers[] = {{KMOD_CTRL, SDL_SCANCODE_LCTRL},
                                            {KMOD_SHIFT, SDL_SCANCODE_LSHIFT},
                                            {KMOD_ALT, SDL_SCANCODE_LALT},
                                            {KMOD_GUI, SDL_SCANCODE_LGUI}};
  uint16_t held = KMOD_NONE;
  for (const auto& m : kModifiers) {
    if ((mods & m.mask) == 0) continue;
    held |= static_cast<uint16_t>(m.mask & (KMOD_LCTRL | KMOD_LSHIFT | KMOD_LALT | KMOD_LGUI));
    key_down(m.code, held);
  }
  key_down(code, held);
  frame();
  key_up(code, held);
  for (auto it = std::rbegin(kModifiers); it != std::rend(kModifiers); ++it) {
    if ((mods & it->mask) == 0) continue;
    held &= static_cast<uint16_t>(~it->mask);
    key_up(it->code, held);
  }
  frame();
}

void FrameDriver::type_text(std::string_view utf8) {
  // SDL carries text in pieces of at most 31 bytes, cut between characters.
  while (!utf8.empty()) {
    // The size less one leaves the last byte of the zeroed buffer as the terminator. n then steps
    // back over continuation bytes (10xxxxxx): with a two-byte character starting at byte 30 of a
    // long string, byte 31 is a continuation byte, so n falls to 30 and the character goes whole
    // into the next piece.
    size_t n = std::min<size_t>(utf8.size(), SDL_TEXTINPUTEVENT_TEXT_SIZE - 1);
    while (n < utf8.size() && n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(shell_->window());
    std::memcpy(e.text.text, utf8.data(), n);
    push(e);
    utf8.remove_prefix(n);
  }
}

// Every down and up is queued with no frame between, so all of them reach the app in one frame's
// event pump.
void FrameDriver::key_burst(SDL_Scancode code, int times, uint16_t mods) {
  for (int i = 0; i < times; ++i) {
    key_down(code, mods);
    key_up(code, mods);
  }
}

// Each character gives a key-down, a text-input event and a key-up, as a real keyboard does under
// SDL; capitals A to Z are sent as the lower-case key with left Shift held around it. No frames
// run between characters.
void FrameDriver::type_burst(std::string_view ascii) {
  for (const char c : ascii) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const SDL_Scancode code = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(lower));
    const uint16_t mods = c >= 'A' && c <= 'Z' ? KMOD_LSHIFT : KMOD_NONE;
    if (mods != KMOD_NONE) key_down(SDL_SCANCODE_LSHIFT, mods);
    key_down(code, mods);
    type_text(std::string_view(&c, 1));
    key_up(code, mods);
    if (mods != KMOD_NONE) key_up(SDL_SCANCODE_LSHIFT, KMOD_NONE);
  }
}

void FrameDriver::drop_file(const std::filesystem::path& path) {
  SDL_Event e{};
  e.type = SDL_DROPFILE;
  e.drop.windowID = SDL_GetWindowID(shell_->window());
  // SDL drop events carry a heap string for the receiver to free with SDL_free, so the path is
  // copied with SDL_strdup rather than pointing into path, which may be gone when the event is
  // read.
  e.drop.file = SDL_strdup(path.c_str());
  push(e);
}

ImVec2 FrameDriver::drawable_size() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(shell_->window(), &w, &h);
  return ImVec2(static_cast<float>(w), static_cast<float>(h));
}

// Each round waits up to 10 ms for events and draws a frame, until the drawable reaches the
// requested pixel size; false once 60 s have passed.
bool FrameDriver::resize(int width_px, int height_px) {
  SDL_SetWindowSize(shell_->window(), width_px, height_px);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    shell_->pump_events(10);
    frame();
    const ImVec2 s = drawable_size();
    if (static_cast<int>(s.x) == width_px && static_cast<int>(s.y) == height_px) return true;
  }
  return false;
}

// NoShell keeps the base from opening a window, so open() here makes the shell that create_app
// needs; draw_ is set last, once app_ exists.
AppDriver::AppDriver(app::Options options, DriverConfig config, app::Language language) : FrameDriver(NoShell{}) {
  open(config);
  auto made = app::create_app(*shell_, std::move(options), language);
  if (!made) {
    std::fprintf(stderr, "gui tests: create_app failed: %s\n",
                 app::start_error_text(app::Language::English, made.error()).c_str());
    std::abort();
  }
  app_ = std::move(*made);
  draw_ = [this] { app_->update(); };
}

// on_exit runs before app_ is destroyed, and both happen before the base's members, shell_ among
// them, are destroyed.
AppDriver::~AppDriver() {
  if (app_) app_->on_exit();
  app_.reset();
}

// Draws a frame, then checks done, so a condition already true still costs one frame; a limit of
// zero or less runs no frame and returns false. Rounds are about 10 ms apart.
bool frames_until(FrameDriver& d, std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    d.frame();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vt::gui_testing
