#pragma once
// A private X display for GUI tests: an Xvfb server started by the test
// process itself (inside the test's network namespace), rendered by Mesa's
// llvmpipe. DISPLAY is pointed at it, and HOME and the XDG folders at a
// private temporary folder, so nothing of the user's files is read or written.
#include <string>

namespace vt::gui_testing {

struct ScreenSpec {
  int width = 1920;
  int height = 1080;
  int dpi = 96;
};

class XvfbDisplay {
 public:
  // The process's display, started on first use with `spec` (later calls
  // return the same display whatever they pass). Aborts the test run with a
  // message when Xvfb cannot start within 20 s.
  static XvfbDisplay& shared(ScreenSpec spec = {});
  // Starts another server (for tests that need another screen size or DPI).
  explicit XvfbDisplay(ScreenSpec spec);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  // Points DISPLAY at this server.
  void make_current() const;

 private:
  int pid_ = -1;
  std::string name_;
};

// The private home folder made for this test process.
const std::string& private_home();

}  // namespace vt::gui_testing
