#pragma once
// The window shell: one SDL window with an OpenGL 3.3 core context and a Dear
// ImGui context over it (ImGui's SDL2 and OpenGL 3 back ends). It turns SDL
// events into ImGui input, runs one frame at a time around the caller's
// drawing, and can read the rendered frame back before it is shown.
//
// The pointer is tracked from the events themselves (position, buttons), not
// polled from the system, so a press and release that arrive within one
// frame still make a click, and events posted with SDL_PushEvent (the GUI
// tests' frame driver) act exactly like the user's. Keys that one frame can't
// show (a press and its release, text after Enter) wait for the next frame,
// in order, and that frame follows without waiting for another event
// (KeyFrameGate).
//
// The pointer's shape is the one the last frame asked for (ImGui's mouse
// cursor), set only when it changes.
//
// A frame whose drawing equals the last one shown (ImGui's draw lists:
// vertices, indices, commands, textures and clip rectangles; the size; and
// what the GPU paint callbacks added with `add_frame_signature`) is neither
// rendered nor presented: an idle window costs nothing. Window events that
// may have spoilt the shown picture (exposure, resizing) and read-backs
// always render, and so does the frame after one of a new size (the first
// frame too): the GL driver may have drawn that one into a buffer of the
// window's old size (see `end_frame`).
//
// Window thread only, except `repaint_hook()`'s result, which any thread may
// call at any time, also after the window is gone.
#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "shell/key_frame_gate.h"
#include "shell/repaint_latch.h"
#include "shell/start_error.h"
#include "vt/base/repaint.h"
#include "vt/platform/file_drop_target.h"
#include "vt/platform/key_order.h"
#include "vt/png/png.h"

namespace vt::app {

using base::RepaintHook;  // vt/base/repaint.h
using png::RgbaPicture;

struct ShellConfig {
  std::string title = "Vantrel";
  float width = 1280, height = 800;          // logical points
  float min_width = 480, min_height = 320;   // logical points
  bool fullscreen = false;
  std::optional<RgbaPicture> icon;
  float scale = 1.0f;  // pixels per point (DPI / 96)
  bool vsync = true;
};

// One pointer event of a frame, in arrival order; positions in window
// pixels (ImGui's coordinates).
struct PointerInput {
  enum class Kind : uint8_t { Move, Button, Wheel };
  Kind kind = Kind::Move;
  ImVec2 pos;
  int button = 0;  // Button: 0 primary, 1 secondary, 2 middle, 3 and 4 the extra buttons
  bool pressed = false;
  // Wheel, in lines (one notch a line); positive values move the content
  // right and down (the wheel turned left or away from the user).
  float dx = 0, dy = 0;
  bool zoom_modifier = false;  // Wheel: Ctrl was held (a zoom gesture)
};

class WindowShell {
 public:
  // Initialises SDL's video (a reference is held for the shell's life),
  // creates the window, the GL context and the ImGui context with its back
  // ends. The error says what could not be set up.
  static std::expected<std::unique_ptr<WindowShell>, StartError> open(const ShellConfig& config);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Handles every queued event, first waiting up to `wait_ms` for one when
  // positive, for as long as it takes when negative. Returns true when an
  // event asked for a new frame. Keyboard events held back for this frame are
  // handled first, without waiting.
  bool pump_events(int wait_ms);
  // Keyboard events wait for a frame after the one being gathered.
  bool holds_keys() const { return !held_keys_.empty(); }
  // Starts an ImGui frame (after pump_events).
  void begin_frame();
  // Renders the frame and shows it, unless it equals the last one shown;
  // with `read_back` it is always rendered and its pixels are read into it
  // first (opaque RGBA, rows top to bottom). Whether it was rendered.
  bool end_frame(RgbaPicture* read_back = nullptr);
  // Renders the next frame even when it equals the one shown.
  void redraw_next() { spoilt_ = true; }
  // Frames rendered and shown, and frames built but found unchanged.
  uint64_t frames_rendered() const { return frames_rendered_; }
  uint64_t frames_unchanged() const { return frames_unchanged_; }
  // How long the frame just built asked the loop to wait at most before the
  // next one (`request_frame_within`; zero when the next frame must be drawn,
  // as after one of a new size); none: until an event.
  std::optional<std::chrono::milliseconds> requested_wait() const;

  bool quit_requested() const { return quit_; }
  // The pointer events that arrived before this frame began, in order.
  const std::vector<PointerInput>& pointer_inputs() const { return frame_inputs_; }
  // Whether the window has the keyboard focus.
  bool has_focus() const { return window_ != nullptr && SDL_GetKeyboardFocus() == window_; }
  // Files dropped on the window since the last call, in order.
  std::vector<std::filesystem::path> take_dropped_files();
  // Whether files are being dragged over the window (not dropped yet).
  bool files_hovering() const;
  // The frame being built would take dropped files: the drag source shows
  // a copy until the next frame says otherwise, a refusal when it does not.
  void accept_dropped_files() { accepts_files_ = true; }

  SDL_Window* window() const { return window_; }
  float scale() const { return scale_; }
  // The size in pixels of the monitor that shows the window; none when SDL
  // can't tell.
  std::optional<ImVec2> monitor_size() const;
  // The time between two refreshes of the display that shows the window
  // (from SDL's display mode; that of 60 Hz when SDL can't tell).
  std::chrono::nanoseconds refresh_interval() const;
  bool fullscreen() const;
  void set_fullscreen(bool on);
  // Asks for a repaint from any thread: posts an event that wakes
  // pump_events, unless one still waits (see RepaintLatch).
  RepaintHook repaint_hook() const { return repaint_; }
  RepaintLatch::Counts repaint_counts() const { return repaint_latch_->counts(); }

 private:
  WindowShell() = default;
  void take_event(const SDL_Event& e, bool& wants_frame);
  void handle_event(const SDL_Event& e, bool& wants_frame);
  void apply_mouse_cursor();

  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  bool video_ = false, platform_backend_ = false, renderer_backend_ = false;
  float scale_ = 1.0f;
  bool quit_ = false;
  RepaintHook repaint_;
  std::unique_ptr<platform::FileDropTarget> drops_;
  // Key presses and releases reach the widgets and the key stream whole.
  platform::KeyOrderGuard key_order_;
  bool accepts_files_ = false;  // in the frame being built
  std::shared_ptr<RepaintLatch> repaint_latch_ = std::make_shared<RepaintLatch>();
  std::vector<PointerInput> inputs_, frame_inputs_;
  KeyFrameGate key_gate_;
  std::deque<SDL_Event> held_keys_;  // keyboard events for a later frame, in order
  bool frame_began_ = false;         // a frame took the input since the last pump
  uint64_t frames_rendered_ = 0, frames_unchanged_ = 0;
  std::optional<uint64_t> shown_;  // the signature of the frame on screen
  bool spoilt_ = true;             // the picture on screen may be gone
  std::optional<std::pair<int, int>> drawn_size_;  // the drawable size of the last frame rendered
  std::optional<std::chrono::steady_clock::time_point> frame_due_;
  // The system's pointer shapes, and the one the window shows (an X request
  // each time it is set, so only when the frame asks for another).
  SDL_Cursor* cursors_[ImGuiMouseCursor_COUNT] = {};
  ImGuiMouseCursor shown_cursor_ = ImGuiMouseCursor_COUNT;  // none set yet
  struct Pointer {
    ImVec2 pos{-FLT_MAX, -FLT_MAX};
    bool down[5] = {};
    bool pressed[5] = {};  // pressed since the last frame (held for that frame)
  } pointer_;
};

// Adds a value to the signature of the frame being built: the GPU paint
// callbacks add what they will draw beyond the draw list (their rectangle and
// texture coordinates) and, when they have a new picture to upload, a value
// never added before. Window thread.
void add_frame_signature(uint64_t value);
// Asks for a frame within `delay` even when nothing else happens (a shown
// time text like "2 h ago" is due to change); the earliest request of a frame
// counts. Window thread.
void request_frame_within(std::chrono::milliseconds delay);
// A value never given before: marks new content in the frame's signature.
uint64_t fresh_frame_signature();

// Takes a reference on SDL's video subsystem (release it with
// SDL_QuitSubSystem(SDL_INIT_VIDEO)). SDL falls back to drivers that show
// nothing ("offscreen", "dummy") when no display is reachable; unless one was
// asked for by name (SDL_VIDEODRIVER), that is an error too.
std::expected<void, StartError> init_video();

// Opaque RGBA of the current GL framebuffer, rows top to bottom.
RgbaPicture read_framebuffer(int width, int height);

}  // namespace vt::app
