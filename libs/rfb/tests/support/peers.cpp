/*
 * Starts and stops the outside programs the RFB tests talk to: X servers with VNC servers (Xvnc,
 * or Xvfb plus x11vnc), the vtx11.py helper and command-line tools, each forked into its own
 * process group so that stopping it kills the whole group. `run` gives a child its input on a pipe
 * and collects its stdout within a deadline; `have_program`, `grab`, `pointer` and `clipboard` are
 * built on it. Starting a peer picks a fresh directory, display and port, waits until the X server
 * owns the display and the VNC port accepts, then shows a picture, trying again up to
 * `kStartAttempts` times. The framebuffer helpers turn pixels into RGB bytes and describe the
 * first mismatch.
 */
#include "peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>

namespace vt::rfb::test {

namespace {

// `VT_SOURCE_DIR` must be defined by the build; `x11` and `start_input_log` run this script with
// python3.
std::string vtx11_script() { return std::string(VT_SOURCE_DIR) + "/testing/fixtures/rfb/vtx11.py"; }

// The pointers point into the strings of `argv`, so the result is valid only while `argv` lives
// unchanged; the trailing null is the terminator execvp needs.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Removes the temporary directories at exit.
struct TempDirs {
  // Guards `dirs`, because `temp_dir` may be called from several test threads.
  std::mutex m;
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};
// A function-local static is built on first use and destroyed at exit, which is when every
// registered directory is removed.
TempDirs& temp_dirs() {
  static TempDirs t;
  return t;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const std::string& output) {
  // The argv is built before fork, so the child does no allocation before exec.
  auto args = c_argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Output is appended, so a peer that runs several processes into one file keeps all their
    // lines.
    int out = output.empty() ? ::open("/dev/null", O_WRONLY) : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Process p;
  p.pid_ = pid;
  // The parent also makes the child a group leader, so a `stop` that runs before the child's own
  // setpgid still signals the right group; a failed fork leaves `pid_` negative, which `running`
  // and `stop` treat as no process.
  if (pid > 0) ::setpgid(pid, pid);
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The process this handle held is stopped first, so it is not left running without an owner.
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  // WNOHANG returns 0 while the child lives; once it has ended this call reaps it, and later calls
  // fail and also give false.
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // SIGTERM goes to the whole group, then the leader is polled for up to 200 × 10 ms = 2 s before
  // a SIGKILL and a blocking wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
      ::kill(-pid_, SIGKILL);  // anything left in the group
      pid_ = -1;
      return;
    }
    ::usleep(10'000);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& input,
                               std::chrono::milliseconds timeout) {
  int in_pipe[2];
  int out_pipe[2];
  // Both pipes are close-on-exec so children started by other threads do not inherit them; dup2
  // clears that flag on the copies the child uses.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::nullopt;
  }
  auto args = c_argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The whole input is written before any output is read, and closing the write end gives the
  // child end of file on stdin.
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  std::string out;
  // One deadline covers both reading the output and waiting for the exit.
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_pipe[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // A poll interrupted by a signal is retried; a timeout, an error or end of file ends the
    // reading.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  // Waits only for the time left: with a 60 s timeout and output finished after 1 s, 59 s remain;
  // when none is left, the duration clamps to zero and the exit is checked once.
  bool exited = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // A child killed by a signal or exiting non-zero gives none even if it printed output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool have_program(const std::string& name) {
  // `command -v` exits non-zero for an unknown name, which `run` maps to none.
  return run({"sh", "-c", "command -v " + name}).has_value();
}

uint16_t free_port() {
  // Binding port 0 lets the kernel pick a free loopback port, which is read back and released for
  // the caller to use.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int free_display() {
  static std::mutex m;
  // Test processes run side by side: spread their starting points (pids are often consecutive).
  static int next = 100 + static_cast<int>((::getpid() * 37) % 800);
  std::lock_guard lock(m);
  for (int i = 0; i < 1000; ++i) {
    int n = next++;
    if (next > 999) next = 100;
    // A display counts as free when neither its socket nor its lock file exists.
    if (!std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n)) &&
        !std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) {
      return n;
    }
  }
  // After 1000 numbers without a free one, 999 is returned anyway.
  return 999;
}

bool wait_port(uint16_t port, std::chrono::milliseconds timeout) {
  // Polls a fresh loopback connect every 10 ms; success means something listens on the port.
  return eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

SilentPort::SilentPort() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  // The connects are non-blocking and return at once; the pause lets their handshakes finish so
  // the queue is full before the port is used.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

SilentPort::~SilentPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

std::string temp_dir() {
  std::string tmpl = "/tmp/vt-rfb-peer-XXXXXX";
  // mkdtemp fills in the X's; the directory is registered for removal at exit.
  char* d = ::mkdtemp(tmpl.data());
  std::string dir = d ? d : "/tmp";
  std::lock_guard lock(temp_dirs().m);
  temp_dirs().dirs.push_back(dir);
  return dir;
}

namespace {

// True once the X server of `display` is the process `p` (X servers write their pid into the lock file) and its
// socket is there; false as soon as `p` has ended (for example because another test took the display first).
bool wait_x_server(Process& p, int display) {
  return eventually(
      [&] {
        // Returning true when `p` has ended stops the wait early; the trailing `p.running()` turns
        // that case into false.
        if (!p.running()) return true;
        std::ifstream lock(fmt::format("/tmp/.X{}-lock", display));
        long pid = 0;
        return lock >> pid && pid == p.pid() && std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", display));
      },
      std::chrono::seconds(60)) &&
         p.running();
}

constexpr int kStartAttempts = 5;

}  // namespace

std::unique_ptr<VncPeer> VncPeer::xvnc(const XvncOptions& options) {
  // Each attempt uses a fresh directory, display and port; on `continue` the previous peer is
  // destroyed, which stops its processes.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto peer = std::make_unique<VncPeer>();
    peer->dir = temp_dir();
    peer->display = free_display();
    peer->port = options.port != 0 ? options.port : free_port();
    peer->width = options.width;
    peer->height = options.height;
    std::vector<std::string> argv = {"Xvnc", peer->display_name(), "-rfbport", std::to_string(peer->port),
                                     "-interface", "127.0.0.1", "-geometry",
                                     fmt::format("{}x{}", options.width, options.height), "-depth", "24",
                                     "-nolisten", "tcp", "-noreset", "-AlwaysShared"};
    if (options.password.empty()) {
      argv.insert(argv.end(), {"-SecurityTypes", "None"});
    } else {
      // vncpasswd -f reads the password on stdin and prints the form Xvnc reads from a password
      // file; if this fails, no further attempt is made.
      auto obfuscated = run({"vncpasswd", "-f"}, options.password + "\n");
      if (!obfuscated) return nullptr;
      std::string file = peer->dir + "/passwd";
      std::ofstream(file, std::ios::binary) << *obfuscated;
      argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", file});
    }
    peer->procs.push_back(Process::start(argv, peer->dir + "/xvnc.log"));
    if (!wait_x_server(peer->procs.back(), peer->display)) continue;
    // The running check after the port answers makes sure it is this Xvnc and not another process
    // that accepted.
    if (!wait_port(peer->port) || !peer->procs.back().running()) continue;
    // A picture that cannot be shown ends the start at once rather than retrying.
    if (!(options.picture.empty() ? peer->show_picture() : peer->show_picture_file(options.picture))) return nullptr;
    return peer;
  }
  return nullptr;
}

std::unique_ptr<VncPeer> VncPeer::x11vnc(uint16_t width, uint16_t height, int minor, const std::string& picture) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto peer = std::make_unique<VncPeer>();
    peer->dir = temp_dir();
    peer->display = free_display();
    peer->port = free_port();
    peer->width = width;
    peer->height = height;
    peer->procs.push_back(Process::start({"Xvfb", peer->display_name(), "-screen", "0",
                                          fmt::format("{}x{}x24", width, height), "-nolisten", "tcp", "-noreset"},
                                         peer->dir + "/xvfb.log"));
    if (!wait_x_server(peer->procs.back(), peer->display)) continue;
    // The picture is put on the Xvfb screen before x11vnc starts, so x11vnc serves it from its
    // first update.
    if (!(picture.empty() ? peer->show_picture() : peer->show_picture_file(picture))) return nullptr;
    peer->procs.push_back(Process::start({"x11vnc", "-display", peer->display_name(), "-rfbport",
                                          std::to_string(peer->port), "-listen", "127.0.0.1", "-nopw", "-forever",
                                          "-shared", "-noshm", "-nocursor", "-noxdamage", "-nowf", "-noscr",
                                          "-rfbversion", fmt::format("3.{}", minor)},
                                         peer->dir + "/x11vnc.log"));
    if (!wait_port(peer->port) || !peer->procs.back().running()) continue;
    return peer;
  }
  return nullptr;
}

VncPeer::~VncPeer() {
  // The helper clients go first, then the servers in reverse order, so x11vnc ends before the Xvfb
  // it reads.
  clip_owner_.stop();
  input_logger_.stop();
  for (auto it = procs.rbegin(); it != procs.rend(); ++it) it->stop();
}

bool VncPeer::x11(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"python3", vtx11_script(), "--display", display_name()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).has_value();
}

std::vector<uint8_t> VncPeer::grab() const { return grab(width, height); }

std::vector<uint8_t> VncPeer::grab(uint16_t w, uint16_t h) const {
  std::string file = dir + "/grab.rgb";
  // Example: a 120×90 screen must give exactly 32400 bytes; a failed script or any other size
  // gives an empty vector.
  if (!x11({"grab", "--out", file})) return {};
  auto text = read_text(file);
  std::vector<uint8_t> out(text.begin(), text.end());
  if (out.size() != std::size_t{w} * h * 3) return {};
  return out;
}

void VncPeer::start_input_log() {
  std::string file = dir + "/input.log";
  input_logger_ = Process::start({"python3", vtx11_script(), "--display", display_name(), "input", "--out", file},
                                 dir + "/input-logger.log");
  // The logger writes "ready" once its window has the focus; waiting for it keeps earlier input
  // out of the log.
  wait_input("ready");
}

std::string VncPeer::input_log() const { return read_text(dir + "/input.log"); }

bool VncPeer::wait_input(const std::string& line, std::chrono::milliseconds timeout) const {
  // The newline is appended so that a line still being written, or a longer line with the same
  // start, does not match.
  return eventually([&] { return input_log().find(line + "\n") != std::string::npos; }, timeout);
}

std::optional<std::pair<int, int>> VncPeer::pointer() const {
  // xdotool takes the display from the environment only.
  auto text = run({"env", "DISPLAY=" + display_name(), "xdotool", "getmouselocation"});
  if (!text) return std::nullopt;
  int x = 0, y = 0;
  // Both coordinates must parse, or the position is none.
  if (std::sscanf(text->c_str(), "x:%d y:%d", &x, &y) != 2) return std::nullopt;
  return std::pair{x, y};
}

std::optional<std::string> VncPeer::clipboard() const {
  return run({"xclip", "-display", display_name(), "-o", "-selection", "clipboard"});
}

void VncPeer::set_clipboard(const std::string& text) {
  std::string file = dir + "/clip.txt";
  std::ofstream(file, std::ios::binary) << text;
  // With -quiet, xclip stays in the foreground serving the selection until stopped; assigning
  // stops the previous owner first.
  clip_owner_ = Process::start({"xclip", "-display", display_name(), "-quiet", "-selection", "clipboard", "-i", file},
                               dir + "/xclip.log");
}

std::vector<uint8_t> rgb565_expected(const std::vector<uint8_t>& rgb, bool tigervnc) {
  std::vector<uint8_t> out(rgb.size());
  // Rounds to the nearest of `max` levels; example with c = 200 and max = 31: (6200 + 128) / 255 =
  // 24, expanded below to 24 × 8 + 24 / 4 = 198.
  auto q = [&](uint32_t c, uint32_t max) { return (c * max + (tigervnc ? 128u : 127u)) / 255; };
  // Output has the input's size; bytes past the last whole pixel stay zero.
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    uint32_t r5 = q(rgb[i], 31), g6 = q(rgb[i + 1], 63), b5 = q(rgb[i + 2], 31);
    out[i] = static_cast<uint8_t>(r5 * 8 + r5 / 4);
    out[i + 1] = static_cast<uint8_t>(g6 * 4 + g6 / 16);
    out[i + 2] = static_cast<uint8_t>(b5 * 8 + b5 / 4);
  }
  return out;
}

FramebufferRgb framebuffer_rgb(const SharedFramebuffer& fb) {
  FramebufferRgb out;
  // The lock is held for the whole copy, so the snapshot is one consistent frame.
  auto g = fb->lock();
  out.width = g->width();
  out.height = g->height();
  out.rgb.reserve(std::size_t{out.width} * out.height * 3);
  for (uint32_t v : g->pixels()) {
    // Each pixel is 0x00RRGGBB: for example 0x00FF8000 gives the bytes FF, 80, 00.
    out.rgb.push_back(static_cast<uint8_t>(v >> 16));
    out.rgb.push_back(static_cast<uint8_t>(v >> 8));
    out.rgb.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::optional<std::string> wait_framebuffer(const SharedFramebuffer& fb, uint32_t width, uint32_t height,
                                            const std::vector<uint8_t>& rgb, std::chrono::milliseconds timeout) {
  FramebufferRgb last;
  bool ok = eventually(
      [&] {
        // The last snapshot is kept so the failure message below describes what was seen last.
        last = framebuffer_rgb(fb);
        return last.width == width && last.height == height && last.rgb == rgb;
      },
      timeout);
  if (ok) return std::nullopt;
  // Size is checked first because the pixel loop below indexes `last.rgb` by the expected size.
  if (last.width != width || last.height != height) {
    return fmt::format("framebuffer is {}x{}, want {}x{}", last.width, last.height, width, height);
  }
  std::size_t diff = 0, first = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (last.rgb[i] != rgb[i] || last.rgb[i + 1] != rgb[i + 1] || last.rgb[i + 2] != rgb[i + 2]) {
      // `first` is the index of the first differing pixel; with width 120, index 250 is reported
      // as (10,2).
      if (diff++ == 0) first = i / 3;
    }
  }
  return fmt::format("{} pixels differ, first at ({},{}): got {:02x}{:02x}{:02x} want {:02x}{:02x}{:02x}", diff,
                     first % width, first / width, last.rgb[3 * first], last.rgb[3 * first + 1],
                     last.rgb[3 * first + 2], rgb[3 * first], rgb[3 * first + 1], rgb[3 * first + 2]);
}

}  // namespace vt::rfb::test
