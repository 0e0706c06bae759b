#pragma once
// The real `vantrel` window as the journeys see it: found on the current X
// display (DISPLAY) by its title, clicked with xdotool, read back with
// testing/gui/grab.py (whole or in part, for the pixels or for OCR), and kept
// under /tmp/vantrel-journey after a failure.
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/peers.h"
#include "vt/png/png.h"

namespace vt::app::testing {

inline bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): a fixed command of the test
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

inline std::string gui_tool(const std::string& name) { return std::string(VT_SOURCE_DIR) + "/testing/gui/" + name; }

// The program's window: its id and geometry, found once it is mapped.
struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

inline std::optional<Window> find_window() {
  auto out = rfb::test::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Vantrel"}, "",
                            std::chrono::seconds(60));
  if (!out || out->empty()) return std::nullopt;
  Window win;
  win.id = out->substr(0, out->find('\n'));
  auto geo = rfb::test::run({"xdotool", "getwindowgeometry", "--shell", win.id});
  if (!geo) return std::nullopt;
  std::istringstream lines(*geo);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (k == "X") win.x = v;
    if (k == "Y") win.y = v;
    if (k == "WIDTH") win.w = v;
    if (k == "HEIGHT") win.h = v;
  }
  if (!sh("xdotool windowfocus --sync " + win.id)) return std::nullopt;
  return win;
}

inline bool click(const Window& win, int x, int y) {
  return sh("xdotool mousemove --window " + win.id + " " + std::to_string(x) + " " + std::to_string(y) +
            " click 1");
}

// A place given in the window's points (1280 wide at 96 DPI) as pixels.
inline int px(const Window& win, int points) { return points * win.w / 1280; }
inline bool click_at(const Window& win, int x, int y) { return click(win, px(win, x), px(win, y)); }

// A rectangle of the window (pixels) saved as a PNG, once two grabs in a row
// are alike or after `settle_seconds`.
inline bool grab_to(const Window& win, int x, int y, int w, int h, const std::string& out, double settle_seconds) {
  const char* display = std::getenv("DISPLAY");
  return sh("python3 " + gui_tool("grab.py") + " " + display + " " + std::to_string(win.x + x) + " " +
            std::to_string(win.y + y) + " " + std::to_string(w) + " " + std::to_string(h) + " " + out + " " +
            std::to_string(settle_seconds));
}

// A folder for the grabs of this process (made on first use, removed at exit).
inline const std::string& scratch_dir() {
  static const std::string dir = rfb::test::temp_dir();
  return dir;
}

// The window as a picture, once two grabs in a row are alike (a moving
// picture: after `settle_seconds`).
inline std::optional<png::RgbaPicture> grab(const Window& win, double settle_seconds = 10) {
  const std::string out = scratch_dir() + "/window.png";
  if (!grab_to(win, 0, 0, win.w, win.h, out, settle_seconds)) return std::nullopt;
  auto pic = png::load_png_file(out);
  if (!pic) return std::nullopt;
  return std::move(*pic);
}

inline uint32_t pixel(const png::RgbaPicture& p, int x, int y) {
  const uint8_t* px = &p.pixels[(static_cast<uint64_t>(y) * p.width + static_cast<uint64_t>(x)) * 4];
  return px[0] << 16 | px[1] << 8 | px[2];
}

constexpr uint32_t pixel_black = 0x000000;
constexpr uint32_t pixel_white = 0xFFFFFF;

// Keeps a picture of the window under /tmp/vantrel-journey for a look after a failure.
inline void save_png(const Window& win, const std::string& name) {
  std::filesystem::create_directories("/tmp/vantrel-journey");
  grab_to(win, 0, 0, win.w, win.h, "/tmp/vantrel-journey/" + name + ".png", 5);
}

// Waits until the pixel at (x, y) of the window is `colour` (or, with
// `differs`, anything else).
inline bool wait_pixel(const Window& win, int x, int y, uint32_t colour, bool differs = false) {
  return rfb::test::eventually([&] {
    auto p = grab(win);
    return p && (pixel(*p, x, y) == colour) != differs;
  }, std::chrono::seconds(60));
}

}  // namespace vt::app::testing
