#pragma once
// The real `vantrel` window as the journeys see it: found on the current X
// display (DISPLAY) by its title, clicked with xdotool, read back from the
// X server (whole or in part, for the pixels or for OCR), and kept under
// /tmp/vantrel-journey after a failure.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "vt/gui_testing/pixels.h"
#include "vt/png/png.h"

namespace vt::app::testing {

inline bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): a fixed command of the test
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The whole program under ASan, drawn by a software renderer on a busy machine,
// may take a good while to start and to draw; each wait ends at the event.
constexpr std::chrono::seconds kJourneyWait{120};

inline std::string gui_tool(const std::string& name) { return std::string(VT_SOURCE_DIR) + "/testing/gui/" + name; }

// The text that keysyms type, as UTF-8: Latin-1 keysyms and Unicode ones
// (0x1000000 plus the code point) as their characters, the euro sign's own
// keysym too; every other keysym (modifiers, special keys) types nothing.
inline std::string text_of_keysyms(const std::vector<uint32_t>& keysyms) {
  std::string out;
  for (const uint32_t sym : keysyms) {
    uint32_t c = 0;
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) c = sym;
    else if (sym >= 0x1000100 && sym <= 0x110FFFF) c = sym - 0x1000000;
    else if (sym == 0x20AC) c = 0x20AC;
    if (c == 0) continue;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The program's window: its id and geometry, found once it is mapped.
struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

// Reads the window's geometry anew (a window manager may have changed it).
inline bool read_geometry(Window& win) {
  auto geo = rfb::test::run({"xdotool", "getwindowgeometry", "--shell", win.id});
  if (!geo) return false;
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
  return true;
}

inline std::optional<Window> find_window() {
  // Tried again until the limit: under a window manager a window found while
  // it is being mapped or made full screen may not take the focus yet.
  const auto until = std::chrono::steady_clock::now() + kJourneyWait;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    auto out = rfb::test::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Vantrel"}, "",
                              std::max(left, std::chrono::seconds{1}));
    if (out && !out->empty()) {
      Window win;
      win.id = out->substr(0, out->find('\n'));
      if (read_geometry(win) && sh("xdotool windowfocus --sync " + win.id)) return win;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

inline bool click(const Window& win, int x, int y) {
  return sh("xdotool mousemove --window " + win.id + " " + std::to_string(x) + " " + std::to_string(y) +
            " click 1");
}

// A place given in the window's points (1280 wide at 96 DPI) as pixels.
inline int px(const Window& win, int points) { return points * win.w / 1280; }
inline bool click_at(const Window& win, int x, int y) { return click(win, px(win, x), px(win, y)); }

// A rectangle of the window (pixels) once two reads 0.3 s apart are alike and
// not all one colour (a window still starting up is blank), or the last read
// after `settle_seconds` (a moving picture; 0: the first read).
inline std::optional<png::RgbaPicture> grab_rect(const Window& win, int x, int y, int w, int h,
                                                 double settle_seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(settle_seconds);
  auto last = gui_testing::grab_root(win.x + x, win.y + y, w, h);
  while (last && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto now = gui_testing::grab_root(win.x + x, win.y + y, w, h);
    if (!now) return now;
    const auto& bytes = now->pixels;
    bool blank = true;
    for (std::size_t i = 4; i < bytes.size() && blank; i += 4) blank = std::memcmp(&bytes[i], &bytes[0], 3) == 0;
    const bool settled = *now == *last && !blank;
    last = std::move(now);
    if (settled) break;
  }
  return last;
}

// The whole window.
inline std::optional<png::RgbaPicture> grab(const Window& win, double settle_seconds = 10) {
  return grab_rect(win, 0, 0, win.w, win.h, settle_seconds);
}

inline uint32_t pixel(const png::RgbaPicture& p, int x, int y) {
  const uint8_t* px = &p.pixels[(static_cast<uint64_t>(y) * p.width + static_cast<uint64_t>(x)) * 4];
  return px[0] << 16 | px[1] << 8 | px[2];
}

constexpr uint32_t pixel_black = 0x000000;
constexpr uint32_t pixel_white = 0xFFFFFF;

// A rectangle of the window (in pixels) saved as the PNG file `out`, once
// two reads in a row are alike (or after `settle_seconds`).
inline bool grab_file(const Window& win, int x, int y, int w, int h, const std::string& out, double settle_seconds) {
  auto pic = grab_rect(win, x, y, w, h, settle_seconds);
  return pic && png::save_png_file(*pic, out);
}

// The text tesseract reads in the picture file `file` (empty when it fails).
// One OpenMP thread: tesseract's spinning threads crawl on a loaded machine.
inline std::string tesseract(const std::string& file, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"env", "OMP_THREAD_LIMIT=1", "tesseract", file, "stdout"};
  argv.insert(argv.end(), options.begin(), options.end());
  return rfb::test::run(argv, "", std::chrono::seconds(60)).value_or("");
}

// Keeps a picture of the window under /tmp/vantrel-journey for a look after a failure.
inline void save_png(const Window& win, const std::string& name) {
  std::filesystem::create_directories("/tmp/vantrel-journey");
  if (auto pic = grab(win, 5)) (void)png::save_png_file(*pic, "/tmp/vantrel-journey/" + name + ".png");
}

// Waits until the pixel at (x, y) of the window is `colour` (or, with
// `differs`, anything else).
inline bool wait_pixel(const Window& win, int x, int y, uint32_t colour, bool differs = false) {
  return rfb::test::eventually([&] {
    auto p = grab(win);
    return p && (pixel(*p, x, y) == colour) != differs;
  }, kJourneyWait);
}

}  // namespace vt::app::testing
