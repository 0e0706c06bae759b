/*
 * Starts Xvfb servers for GUI tests and makes a private home for the process. private_home runs
 * once, makes a temporary folder and points HOME, the XDG folders and the runtime folder at it;
 * each XvfbDisplay calls it first, so the server inherits that environment. The constructor spawns
 * Xvfb with -displayfd, reads the display number it writes and sets DISPLAY; the destructor stops
 * and reaps the server.
 */
#include "vt/gui_testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vt::gui_testing {
namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "gui tests: %s\n", why.c_str());
  std::abort();
}

}  // namespace

const std::string& private_home() {
  // The lambda runs once per process; mkdtemp replaces the XXXXXX in place with a unique name.
  static const std::string home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-gui-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) die("cannot make a private home folder");
    for (const char* sub : {"/.config", "/.local/state", "/.local/share"}) {
      std::filesystem::create_directories(tmpl + sub);
    }
    setenv("HOME", tmpl.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
    setenv("XDG_STATE_HOME", (tmpl + "/.local/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmpl + "/.local/share").c_str(), 1);
    unsetenv("APPDATA");
    // SDL probes Wayland first; a private runtime folder keeps it quiet.
    std::filesystem::create_directories(tmpl + "/run");
    // owner_all gives the runtime folder mode 0700.
    std::filesystem::permissions(tmpl + "/run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (tmpl + "/run").c_str(), 1);
    // A host session starts the App's audio output: GUI tests play nothing
    // on the machine's sound devices.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    return tmpl;
  }();
  return home;
}

XvfbDisplay& XvfbDisplay::shared(ScreenSpec spec) {
  // Built once with the first call's spec; make_current runs on every call so DISPLAY returns to
  // the shared server after another display changed it.
  static XvfbDisplay display(spec);
  display.make_current();
  return display;
}

XvfbDisplay::XvfbDisplay(ScreenSpec spec) {
  private_home();
  int fds[2];
  // Xvfb writes its display number to the pipe's write end; the child closes the read end and
  // sends its stderr to /dev/null.
  if (pipe(fds) != 0) die("pipe failed");
  const std::string screen = std::to_string(spec.width) + "x" + std::to_string(spec.height) + "x24";
  const std::string dpi = std::to_string(spec.dpi);
  const std::string fd = std::to_string(fds[1]);
  // -noreset keeps the server up when its last client disconnects; -nolisten tcp leaves only local
  // connections.
  std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-dpi", dpi, "-nolisten", "tcp",
                                "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read returns 0 if Xvfb exits before writing.
  close(fds[1]);
  if (rc != 0) die("cannot start Xvfb (is the xvfb package installed?)");
  pid_ = pid;
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) die("Xvfb did not start within 20 s");
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the next pass ends the run once the
    // deadline has passed.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) die("Xvfb ended before it started");
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // A reply of "99\n" gives the name ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
  make_current();
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    // SIGTERM and then waitpid, so the server has ended and been reaped before the destructor
    // returns.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void XvfbDisplay::make_current() const { setenv("DISPLAY", name_.c_str(), 1); }

}  // namespace vt::gui_testing
