#pragma once
// Test peers of the RFB client: TigerVNC Xvnc, x11vnc on Xvfb, and helpers to
// show the test picture on their X screens and read things back (screen grab,
// pointer position, key and button log, clipboard). Every server listens on
// loopback on a free port and is killed (its whole process group) when its
// handle goes. Run the tests inside scripts/netns-run.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vt/rfb/framebuffer.h"

namespace vt::rfb::test {

// A child process in its own process group; killed with its group on destruction.
class Process {
 public:
  Process() = default;
  // `output`: file for stdout and stderr ("" = /dev/null).
  static Process start(const std::vector<std::string>& argv, const std::string& output = "");
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { stop(); }
  void stop();
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end (at most `timeout`), returns its stdout, or none on failure.
std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& input = "",
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

bool have_program(const std::string& name);
uint16_t free_port();
int free_display();
bool wait_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
std::string temp_dir();  // a fresh directory under /tmp, removed at exit

// A loopback port whose connects hang: a listening socket with a full accept
// queue drops further SYNs, as a computer that is off would.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

struct XvncOptions {
  uint16_t width = 120;
  uint16_t height = 90;
  std::string password;  // empty: security None; else VncAuth with this password
  std::string picture;   // an RGB file of the screen's size shown instead of the test picture
  uint16_t port = 0;     // 0: a free port
};

// An X server with a VNC server on it (Xvnc, or Xvfb with x11vnc).
class VncPeer {
 public:
  static std::unique_ptr<VncPeer> xvnc(const XvncOptions& options);
  // x11vnc on Xvfb announcing RFB 3.{minor}, showing the test picture or the
  // RGB file `picture`.
  static std::unique_ptr<VncPeer> x11vnc(uint16_t width, uint16_t height, int minor, const std::string& picture = "");

  int display = 0;
  uint16_t port = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::string dir;  // logs and files of this peer

  std::string display_name() const { return ":" + std::to_string(display); }
  // Runs testing/fixtures/rfb/vtx11.py with these arguments against this display.
  bool x11(const std::vector<std::string>& args) const;
  // The test picture on the root window (flat: the few-colour picture).
  bool show_picture(bool flat = false) const { return x11(flat ? std::vector<std::string>{"show", "--flat"}
                                                               : std::vector<std::string>{"show"}); }
  // An RGB file of the screen's size on the root window.
  bool show_picture_file(const std::string& path) const { return x11({"show", "--file", path}); }
  // The screen as RGB bytes.
  std::vector<uint8_t> grab() const;
  std::vector<uint8_t> grab(uint16_t w, uint16_t h) const;
  // Starts the key and button logger (an invisible window with the focus); see input_log().
  void start_input_log();
  std::string input_log() const;
  // Waits until the input log holds `line`.
  bool wait_input(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The X pointer position.
  std::optional<std::pair<int, int>> pointer() const;
  // Clipboard (CLIPBOARD selection) text, or none.
  std::optional<std::string> clipboard() const;
  // Makes `text` the CLIPBOARD selection (an xclip process that serves it).
  void set_clipboard(const std::string& text);

  std::vector<Process> procs;  // stopped in reverse order

  ~VncPeer();

 private:
  Process input_logger_;
  Process clip_owner_;
};

// RGB expected on a 16-bit connection: each channel reduced to RGB565 the way
// the server does it (TigerVNC: (c*max+128)/255, libvncserver: (c*max+127)/255),
// then expanded as our client expands it.
std::vector<uint8_t> rgb565_expected(const std::vector<uint8_t>& rgb, bool tigervnc);

// The framebuffer's pixels as RGB bytes.
struct FramebufferRgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};
FramebufferRgb framebuffer_rgb(const SharedFramebuffer& fb);

// Waits until the framebuffer is width x height and shows `rgb`; on failure
// returns a description of the first difference.
std::optional<std::string> wait_framebuffer(const SharedFramebuffer& fb, uint32_t width, uint32_t height,
                                            const std::vector<uint8_t>& rgb,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits until `pred` holds, polling every 10 ms.
template <typename Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vt::rfb::test
