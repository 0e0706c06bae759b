#pragma once
// The frame driver of GUI tests: a real window (the product's WindowShell) on
// the test's own Xvfb display, driven one frame at a time.
//
//   FrameDriver   draws any content (a callback) — for the UI kit's widgets;
//   AppDriver     builds the real App with `create_app` and draws App::update.
//
// Events are posted to SDL's queue exactly as the system would deliver them
// and take effect in the next frame. While a frame is built the driver's
// recorder is on, so `seen()` tells which widgets and texts the last frame
// showed, where, and whether they were enabled. `read_back()` renders a frame
// and returns its pixels (RGBA, read before the swap).
#include <SDL.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "headless/picture.h"
#include "shell/window_shell.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/ui/recorder.h"

namespace vt::gui_testing {

// Keeps Mesa's GL driver loaded for the rest of the process, so that what it
// keeps to the end is named for the leak check (a driver unloaded when its
// last context goes leaves nameless blocks). Every process of a GL test calls
// it before its first window.
void pin_gl_driver();

struct DriverConfig {
  float width = 800, height = 600;  // points
  float scale = 1.0f;               // pixels per point
  bool theme = true;                // apply the theme (AppDriver: create_app does)
  // The display the window opens on (DISPLAY is pointed at it); none: the
  // process's shared one.
  const XvfbDisplay* display = nullptr;
};

class FrameDriver {
 public:
  FrameDriver(DriverConfig config, std::function<void()> draw);
  virtual ~FrameDriver();

  app::WindowShell& shell() { return *shell_; }

  // Builds and shows `n` frames; the recorder holds the last one.
  void frame(int n = 1);
  const ui::Recorder& seen() const { return recorder_; }
  std::optional<ui::RecordedWidget> find(std::string_view text) const { return recorder_.find(text); }
  bool shows(std::string_view text) const { return recorder_.shows(text); }

  // Pointer (window pixels).
  void move_to(ImVec2 p);
  void press(ImVec2 p, uint8_t button = SDL_BUTTON_LEFT);
  void release(ImVec2 p, uint8_t button = SDL_BUTTON_LEFT);
  // Move, press, a frame, release, a frame: the click is seen by the second.
  void click(ImVec2 p, uint8_t button = SDL_BUTTON_LEFT);
  // Clicks the centre of the widget showing `text` in the last frame; false
  // (and no click) when the last frame did not show it.
  bool click(std::string_view text);
  void wheel(float dx, float dy);
  // Key down and up with the given modifiers (KMOD_*).
  void key(SDL_Scancode code, uint16_t mods = KMOD_NONE);
  void key_down(SDL_Scancode code, uint16_t mods = KMOD_NONE);
  void key_up(SDL_Scancode code, uint16_t mods = KMOD_NONE);
  void type_text(std::string_view utf8);
  // As people and their tools send keys: all before the next frame.
  // Presses and releases `code` `times` times.
  void key_burst(SDL_Scancode code, int times = 1, uint16_t mods = KMOD_NONE);
  // Types ASCII letters and digits as a keyboard does (each key down, its
  // text, key up), as a password manager's auto-type does.
  void type_burst(std::string_view ascii);
  void drop_file(const std::filesystem::path& path);
  // Resizes the window and runs frames until the new size is drawn (up to 10 s).
  bool resize(int width_px, int height_px);
  // The size of the window's drawing area in pixels.
  ImVec2 drawable_size() const;

  // Renders one frame and returns its pixels.
  app::RgbaPicture read_back();

 protected:
  struct NoShell {};
  explicit FrameDriver(NoShell) {}
  void open(DriverConfig config);
  void push(SDL_Event e);
  void button(uint32_t type, ImVec2 p, uint8_t button);
  void key_event(uint32_t type, SDL_Scancode code, uint16_t mods);

  std::function<void()> draw_;
  std::unique_ptr<app::WindowShell> shell_;
  ui::Recorder recorder_;
};

class AppDriver : public FrameDriver {
 public:
  // Starts the App as window start does, on `config`'s window.
  AppDriver(app::Options options, DriverConfig config = {1280, 800, 1.0f, true},
            app::Language language = app::Language::English);
  ~AppDriver() override;
  app::App& app() { return *app_; }

 private:
  std::unique_ptr<app::App> app_;
};

// Draws frames, 10 ms apart, until `done` holds or `limit` has passed;
// whether it held. Waits that end on the event cost nothing on a quiet machine.
bool frames_until(FrameDriver& d, std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace vt::gui_testing
