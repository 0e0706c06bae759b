// The whole `vantrel` program as a user starts it, measured from outside.
//
// Both parts run the real program of this build on a private Xvfb display
// (1920 x 1080, 96 DPI, drawn by Mesa's llvmpipe on the CPU), with HOME, the
// XDG folders and the data folder ($APPDATA/Vantrel) private, inside the
// caller's network namespace (`make bench` runs under scripts/netns-run).
//
// 1. Start-up to the first frame. The data folder holds a library of 200
//    computers written by the store's own save (and read back whole before
//    any run), or nothing. Each run starts the program and watches the X
//    server: "mapped" is when its window appears; then the window's pixels
//    are read back as fast as the server answers (XGetImage, every 4th pixel
//    of every 4th row, 10 ms apart), each new picture kept with the moment its
//    read was asked for, until the window has held still. "First frame" is
//    the first picture that is not all one colour; "settled" the first that
//    already looks like the last one (at least 99.5 % of the pixels read
//    equal). How alike the first frame is to the settled one is printed too,
//    so a blank or half-drawn first picture would show. Runs alternate empty /
//    200 after a warm-up of each (the first start makes the identity key);
//    medians, minimums and maximums of --runs=N (default 10) runs each.
//
// 2. Memory in a 1920 x 1080 60 fps host session. testing/selka-host serves
//    a moving picture (every frame differs) at 1920 x 1080, 60 fps, with its
//    tone, to every client as unpaired; the program is started with
//    "--connect" to it and the library of 200 computers, sound through SDL's
//    disk audio driver. The pairing prompt is answered with a real click on
//    "Codes Match" (xdotool); the first picture is the moment the middle of
//    the window starts to move. Then VmRSS and VmHWM of /proc/<pid>/status
//    are read every 0.5 s for --seconds=N (default 30) seconds, and each time
//    the middle of the window is read back to count how often it changed
//    (the stream really is decoded and drawn); then for 5 s a strip of it is
//    read back as fast as possible to count the pictures drawn a second.
//    Steady RSS is the median of the second half, growth the least-squares
//    slope over all samples and over the second half (the first seconds
//    still fill the decoder's and the renderer's buffers). The same sampling
//    over the library window alone (10 s) is the comparison. The host plays
//    one second of the moving picture prepared up front ("--prepared"): live
//    x265 encoding makes only about 12 frames a second at this size here.
//
// Pictures of the settled windows go to $TMPDIR/vt-bench-program/ for a look.
// Times include the program's whole start: dynamic loading, SDL, the GL
// context, fonts, the store, the first layout and drawing. The machine is
// shared and llvmpipe draws on the CPU, so read the figures as medians and as
// ratios within one run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "selka_host_process.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/png/png.h"
#include "vt/store/library.h"

// Last: Xlib's macros (Bool, None, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_runs = 10;
int g_seconds = 30;
constexpr int kComputers = 200;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool have_program(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;  // NOLINT(cert-env33-c)
}

// A child process, standard output and error into `log`; asked to end
// (SIGTERM, then SIGKILL after 5 s) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& change : env) {
      const std::string key = change.substr(0, change.find('=') + 1);
      std::erase_if(environment, [&](const std::string& v) { return v.starts_with(key); });
      environment.push_back(change);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : environment) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Memory {
  long rss_kib = 0;
  long hwm_kib = 0;
};

std::optional<Memory> read_memory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.hwm_kib = std::atol(line.c_str() + 6);
  }
  if (m.rss_kib == 0) return std::nullopt;
  return m;
}

// Every 4th pixel of every 4th row of a window, 0xRRGGBB.
struct Sample {
  int step = 1;
  int width = 0;   // in samples
  int height = 0;
  std::vector<uint32_t> pixels;

  bool blank() const {
    return std::all_of(pixels.begin(), pixels.end(), [&](uint32_t p) { return p == pixels.front(); });
  }
  double alike(const Sample& o) const {
    if (o.pixels.size() != pixels.size() || pixels.empty()) return 0;
    std::size_t same = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) same += pixels[i] == o.pixels[i] ? 1 : 0;
    return static_cast<double>(same) / static_cast<double>(pixels.size());
  }
  uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y / step) * width + x / step]; }
  vt::png::RgbaPicture rgba() const {
    vt::png::RgbaPicture pic;
    pic.width = static_cast<uint64_t>(width);
    pic.height = static_cast<uint64_t>(height);
    pic.pixels.reserve(pixels.size() * 4);
    for (uint32_t p : pixels)
      pic.pixels.insert(pic.pixels.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                                           static_cast<uint8_t>(p), 255});
    return pic;
  }
};

constexpr int kStep = 4;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The X server as the bench watches it: top-level windows as they are mapped
// and read-backs of a window's pixels.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSetErrorHandler(ignore_x_error);
    root_ = DefaultRootWindow(display_);
    XSelectInput(display_, root_, SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~Screen() {
    release_shared();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Drops what was seen so far (windows of an earlier program).
  void forget() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
    }
  }

  // The next top-level window of at least 200 x 200 that is mapped, and when.
  std::optional<std::pair<Window, Clock::time_point>> wait_mapped(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type != MapNotify || e.xmap.event != root_ || e.xmap.override_redirect) continue;
        const auto at = Clock::now();
        XWindowAttributes a{};
        if (XGetWindowAttributes(display_, e.xmap.window, &a) != 0 && a.width >= 200 && a.height >= 200)
          return std::pair{e.xmap.window, at};
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return std::nullopt;
  }

  // Every `step`-th pixel of every `step`-th row of a rectangle of the window
  // (the whole window when `width` is 0).
  std::optional<Sample> sample(Window w, int step = kStep, int x0 = 0, int y0 = 0, int width = 0, int height = 0) {
    if (width == 0) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(display_, w, &a) == 0) return std::nullopt;
      width = a.width;
      height = a.height;
    }
    // The whole window through shared memory (the server copies it once, no
    // socket traffic); a part of it, or without MIT-SHM, through the socket.
    const bool whole = x0 == 0 && y0 == 0 && shared_image(width, height);
    XImage* img = whole ? shared_.image
                        : XGetImage(display_, w, x0, y0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                    AllPlanes, ZPixmap);
    if (whole && XShmGetImage(display_, w, img, 0, 0, AllPlanes) == 0) return std::nullopt;
    if (img == nullptr) return std::nullopt;
    Sample s;
    s.step = step;
    s.width = (width + step - 1) / step;
    s.height = (height + step - 1) / step;
    s.pixels.reserve(static_cast<std::size_t>(s.width) * s.height);
    const bool fast = img->bits_per_pixel == 32;
    for (int y = 0; y < height; y += step) {
      const auto* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line);
      for (int x = 0; x < width; x += step) {
        s.pixels.push_back(static_cast<uint32_t>(fast ? row[x] : XGetPixel(img, x, y)) & 0xFFFFFFu);
      }
    }
    if (!whole) XDestroyImage(img);
    return s;
  }

  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return {a.width, a.height};
  }

 private:
  // The shared-memory image for whole-window reads, made again when the size changes.
  bool shared_image(int width, int height) {
    if (shared_.image != nullptr && shared_.image->width == width && shared_.image->height == height) return true;
    release_shared();
    if (XShmQueryExtension(display_) == 0) return false;
    const int screen = DefaultScreen(display_);
    shared_.image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                    nullptr, &shared_.info, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (shared_.image == nullptr) return false;
    shared_.info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shared_.image->bytes_per_line) * height,
                                IPC_CREAT | 0600);
    if (shared_.info.shmid < 0) {
      XDestroyImage(shared_.image);
      shared_.image = nullptr;
      return false;
    }
    shared_.info.shmaddr = shared_.image->data = static_cast<char*>(shmat(shared_.info.shmid, nullptr, 0));
    shared_.info.readOnly = False;
    const bool attached = shared_.info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &shared_.info) != 0;
    XSync(display_, False);
    shmctl(shared_.info.shmid, IPC_RMID, nullptr);  // gone once both sides let go
    if (!attached) {
      if (shared_.info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shared_.info.shmaddr);
      shared_.image->data = nullptr;
      XDestroyImage(shared_.image);
      shared_.image = nullptr;
      return false;
    }
    return true;
  }

  void release_shared() {
    if (shared_.image == nullptr) return;
    XShmDetach(display_, &shared_.info);
    XSync(display_, False);
    shmdt(shared_.info.shmaddr);
    shared_.image->data = nullptr;
    XDestroyImage(shared_.image);
    shared_.image = nullptr;
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  struct {
    XImage* image = nullptr;
    XShmSegmentInfo info{};
  } shared_;
};

bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());  // NOLINT(cert-env33-c): fixed commands of the bench
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

fs::path out_folder() {
  const fs::path dir = fs::temp_directory_path() / "vt-bench-program";
  fs::create_directories(dir);
  return dir;
}

void save_picture(Screen& screen, Window w, const std::string& name) {
  if (auto s = screen.sample(w, 1)) (void)vt::png::save_png_file(s->rgba(), out_folder() / name);
}

// A data folder ($APPDATA/Vantrel) holding `count` computers, written by the
// store's own save and read back whole.
fs::path make_data_folder(const fs::path& appdata, int count) {
  fs::remove_all(appdata);
  auto library = vt::store::open_library(appdata / "Vantrel");
  if (!library) throw std::runtime_error("can't open the library in " + appdata.string());
  for (int i = 0; i < count; ++i) {
    auto c = vt::store::new_computer(fmt::format("Computer {} of the lab", i),
                                     fmt::format("127.1.{}.{}", i / 250, i % 250 + 1));
    if (i % 3 == 0) c.last_connected = 1'700'000'000 + i;
    if (i % 4 == 0) c.username = "mario";
    c.wake_addresses = {fmt::format("02:00:00:00:{:02X}:{:02X}", i / 256, i % 256)};
    library->computers.push_back(std::move(c));
  }
  if (!vt::store::save_library(*library)) throw std::runtime_error("can't save the library");
  auto again = vt::store::open_library(appdata / "Vantrel");
  if (!again || static_cast<int>(again->computers.size()) != count)
    throw std::runtime_error("the library file does not read back whole");
  return appdata;
}

std::vector<std::string> program_env(const fs::path& appdata) {
  return {"APPDATA=" + appdata.string(), "SDL_AUDIODRIVER=dummy"};
}

struct StartRun {
  bool ok = false;
  double mapped_ms = 0;
  double first_ms = 0;      // the first picture that is not one colour
  double settled_ms = 0;    // the first picture alike the settled one
  double first_alike = 0;   // how alike the first picture is to the settled one
  int pictures_before = 0;  // different pictures seen before the settled one
  Memory memory;
};

StartRun start_once(Screen& screen, const fs::path& appdata, const std::string& keep_as = "") {
  StartRun run;
  sh("xdotool mousemove 0 0");  // the pointer away from the window: no hover
  screen.forget();
  const fs::path log = out_folder() / "vantrel-start.log";
  const auto t0 = Clock::now();
  Child app({VT_VANTREL_PROGRAM, "--lang", "en"}, program_env(appdata), log);
  auto mapped = screen.wait_mapped(t0 + 60s);
  if (!mapped) return run;
  const Window win = mapped->first;
  run.mapped_ms = ms_between(t0, mapped->second);

  struct Seen {
    Clock::time_point at;
    Sample sample;
  };
  std::vector<Seen> seen;
  std::optional<Clock::time_point> nonblank;
  Clock::time_point changed = t0;
  for (;;) {
    const auto asked = Clock::now();
    auto s = screen.sample(win);
    if (s && !s->blank() && (seen.empty() || seen.back().sample.pixels != s->pixels)) {
      if (!nonblank) nonblank = asked;
      changed = asked;
      seen.push_back({asked, std::move(*s)});
    }
    std::this_thread::sleep_for(10ms);  // leaves the X server and the program room
    const auto now = Clock::now();
    if (nonblank && now - changed > 800ms && now - *nonblank > 1500ms) break;  // settled
    if (nonblank && now - *nonblank > 6s) break;                                // still moving: take the last
    if (now - t0 > 60s || !app.running()) return run;
  }
  const Sample& settled = seen.back().sample;
  for (const auto& s : seen) {
    if (s.sample.alike(settled) >= 0.995) {
      run.settled_ms = ms_between(t0, s.at);
      break;
    }
    ++run.pictures_before;
  }
  // The first picture when it was not yet the settled one, at a quarter of the size, for a look.
  if (!keep_as.empty() && run.pictures_before > 0) {
    (void)vt::png::save_png_file(seen.front().sample.rgba(), out_folder() / ("early-" + keep_as));
  }
  run.first_ms = ms_between(t0, *nonblank);
  run.first_alike = seen.front().sample.alike(settled);
  if (auto m = read_memory(app.pid())) run.memory = *m;
  if (!keep_as.empty()) save_picture(screen, win, keep_as);
  run.ok = run.memory.rss_kib > 0;
  return run;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

struct StartFigures {
  Spread mapped, first, settled, rss_mib;
  int runs = 0;
  int early_pictures = 0;   // runs whose first picture was not yet the settled one
  double least_alike = 1;   // the least alike first picture of all runs
};

void print_start_table(const StartFigures& empty, const StartFigures& full) {
  std::printf("\nStart-up of vantrel to its first frame (ms from exec; %d + %d runs, alternating)\n", empty.runs,
              full.runs);
  std::printf("  %-34s %28s %28s\n", "", "empty library", "200 computers");
  std::printf("  %-34s %28s %28s\n", "", "median   min   max", "median   min   max");
  const auto row = [](const char* name, const Spread& a, const Spread& b) {
    std::printf("  %-34s %10.0f %6.0f %6.0f    %10.0f %6.0f %6.0f\n", name, a.median, a.min, a.max, b.median,
                b.min, b.max);
  };
  row("window mapped", empty.mapped, full.mapped);
  row("first frame (first picture drawn)", empty.first, full.first);
  row("settled (99.5 % alike the last)", empty.settled, full.settled);
  row("RSS once settled (MiB)", empty.rss_mib, full.rss_mib);
  std::printf("  runs whose first frame was not yet the settled picture: %d (empty), %d (200);\n"
              "  the least alike first frame: %.1f %% (empty), %.1f %% (200) of the pixels read equal\n",
              empty.early_pictures, full.early_pictures, empty.least_alike * 100, full.least_alike * 100);
}

void BM_StartToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    Screen screen;
    if (!screen.ok()) {
      state.SkipWithError("no X display");
      return;
    }
    const fs::path base = out_folder();
    const fs::path empty_dir = make_data_folder(base / "empty", 0);
    const fs::path full_dir = make_data_folder(base / "full", kComputers);
    // Warm-up: the first start of each folder makes the identity key.
    for (const auto& dir : {empty_dir, full_dir}) {
      if (!start_once(screen, dir).ok) {
        state.SkipWithError("the program did not show its window");
        return;
      }
    }
    std::vector<double> mapped[2], first[2], settled[2], rss[2];
    StartFigures f[2];
    for (int i = 0; i < g_runs; ++i) {
      for (int k = 0; k < 2; ++k) {
        const bool last = i == g_runs - 1;
        auto r = start_once(screen, k == 0 ? empty_dir : full_dir,
                            last ? (k == 0 ? "start-empty.png" : "start-200.png") : "");
        if (!r.ok) {
          state.SkipWithError("a start failed (see vantrel-start.log)");
          return;
        }
        mapped[k].push_back(r.mapped_ms);
        first[k].push_back(r.first_ms);
        settled[k].push_back(r.settled_ms);
        rss[k].push_back(static_cast<double>(r.memory.rss_kib) / 1024.0);
        f[k].early_pictures += r.pictures_before > 0 ? 1 : 0;
        f[k].least_alike = std::min(f[k].least_alike, r.first_alike);
      }
    }
    for (int k = 0; k < 2; ++k) {
      f[k].mapped = spread(mapped[k]);
      f[k].first = spread(first[k]);
      f[k].settled = spread(settled[k]);
      f[k].rss_mib = spread(rss[k]);
      f[k].runs = g_runs;
    }
    // The library read back by the store, once more after all the runs: the
    // program saved nothing that lost a computer.
    if (auto lib = vt::store::open_library(full_dir / "Vantrel"); !lib || lib->computers.size() != kComputers) {
      state.SkipWithError("the library lost computers");
      return;
    }
    print_start_table(f[0], f[1]);
    state.SetIterationTime(f[1].first.median / 1000.0);
    state.counters["first_200_med_ms"] = f[1].first.median;
    state.counters["first_200_min_ms"] = f[1].first.min;
    state.counters["first_200_max_ms"] = f[1].first.max;
    state.counters["first_empty_med_ms"] = f[0].first.median;
    state.counters["settled_200_med_ms"] = f[1].settled.median;
    state.counters["mapped_200_med_ms"] = f[1].mapped.median;
    state.counters["ratio_200_to_empty"] = f[1].first.median / f[0].first.median;
    state.counters["rss_200_MiB"] = f[1].rss_mib.median;
  }
}

// Memory samples every 0.5 s, and how often the watched area changed between them.
struct MemoryTrace {
  std::vector<double> seconds;
  std::vector<double> rss_mib;
  double hwm_mib = 0;
  int changes = 0;
  int samples = 0;
  bool ended = false;  // the program went away while sampled
};

MemoryTrace trace_memory(Child& app, Screen& screen, Window win, int seconds) {
  MemoryTrace t;
  const auto start = Clock::now();
  std::optional<Sample> before;
  for (int i = 0; i <= seconds * 2; ++i) {
    std::this_thread::sleep_until(start + i * 500ms);
    if (!app.running()) {
      t.ended = true;
      return t;
    }
    auto m = read_memory(app.pid());
    if (!m) continue;
    t.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    t.rss_mib.push_back(static_cast<double>(m->rss_kib) / 1024.0);
    t.hwm_mib = std::max(t.hwm_mib, static_cast<double>(m->hwm_kib) / 1024.0);
    auto s = screen.sample(win);
    if (s && before) t.changes += s->pixels != before->pixels ? 1 : 0;
    if (s) ++t.samples;
    before = std::move(s);
  }
  return t;
}

struct MemoryFigures {
  double steady = 0;  // median of the second half
  double peak_rss = 0;
  double hwm = 0;
  double first = 0;
  double last = 0;
  double slope_mib_per_min = 0;       // over all samples
  double late_slope_mib_per_min = 0;  // over the second half
};

// Least-squares slope of RSS over time from sample `from` on, in MiB a minute.
double slope_mib_per_min(const MemoryTrace& t, std::size_t from) {
  const std::size_t n = t.rss_mib.size() - from;
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (std::size_t i = from; i < t.rss_mib.size(); ++i) {
    mx += t.seconds[i];
    my += t.rss_mib[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (std::size_t i = from; i < t.rss_mib.size(); ++i) {
    sxy += (t.seconds[i] - mx) * (t.rss_mib[i] - my);
    sxx += (t.seconds[i] - mx) * (t.seconds[i] - mx);
  }
  return sxx > 0 ? sxy / sxx * 60.0 : 0;
}

MemoryFigures figures(const MemoryTrace& t) {
  MemoryFigures f;
  if (t.rss_mib.empty()) return f;
  const std::size_t n = t.rss_mib.size();
  f.steady = spread(std::vector<double>(t.rss_mib.begin() + static_cast<std::ptrdiff_t>(n / 2), t.rss_mib.end())).median;
  f.peak_rss = *std::max_element(t.rss_mib.begin(), t.rss_mib.end());
  f.hwm = t.hwm_mib;
  f.first = t.rss_mib.front();
  f.last = t.rss_mib.back();
  f.slope_mib_per_min = slope_mib_per_min(t, 0);
  f.late_slope_mib_per_min = slope_mib_per_min(t, n / 2);
  return f;
}

// Pictures drawn per second: a strip across the middle of the window read
// back as fast as the server answers for `seconds`; every change is a new
// picture (the moving pattern differs in every frame).
double presented_fps(Screen& screen, Window win, int seconds) {
  const auto [w, h] = screen.size(win);
  int changes = 0;
  std::optional<Sample> last;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    auto s = screen.sample(win, 1, w / 4, h / 2, w / 2, 4);
    if (s && last && s->pixels != last->pixels) ++changes;
    if (s) last = std::move(s);
  }
  return changes / std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until `ready` holds for a read-back of the window.
template <typename Ready>
std::optional<Sample> wait_sample(Screen& screen, Window win, Clock::time_point deadline, Ready ready) {
  while (Clock::now() < deadline) {
    auto s = screen.sample(win);
    if (s && ready(*s)) return s;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The middle half of a read-back (the picture area, clear of the toolbar and the status pill).
std::vector<uint32_t> middle(const Sample& s) {
  std::vector<uint32_t> out;
  for (int y = s.height / 4; y < s.height * 3 / 4; ++y)
    for (int x = s.width / 4; x < s.width * 3 / 4; ++x) out.push_back(s.pixels[static_cast<std::size_t>(y) * s.width + x]);
  return out;
}

void BM_HostSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    Screen screen;
    if (!screen.ok()) {
      state.SkipWithError("no X display");
      return;
    }
    const fs::path appdata = make_data_folder(out_folder() / "session", kComputers);

    // The library window alone, as the comparison.
    MemoryFigures library;
    {
      auto warm = start_once(screen, appdata);  // also makes the identity key
      if (!warm.ok) {
        state.SkipWithError("the program did not show its window");
        return;
      }
      sh("xdotool mousemove 0 0");
      screen.forget();
      Child app({VT_VANTREL_PROGRAM, "--lang", "en"}, program_env(appdata), out_folder() / "vantrel-library.log");
      auto mapped = screen.wait_mapped(Clock::now() + 60s);
      if (!mapped) {
        state.SkipWithError("no library window");
        return;
      }
      std::this_thread::sleep_for(2s);
      library = figures(trace_memory(app, screen, mapped->first, 10));
    }

    vt::client::testing::SelkaHostProcess host(
        {"--size", "1920x1080", "--fps", "60", "--video", "moving", "--prepared", "--tone", "--unpaired"}, 120s);
    if (!host.running()) {
      state.SkipWithError("the Selka test host did not start");
      return;
    }
    sh("xdotool mousemove 0 0");
    screen.forget();
    auto env = program_env(appdata);
    env.back() = "SDL_AUDIODRIVER=disk";
    env.push_back("SDL_DISKAUDIOFILE=/dev/null");
    Child app({VT_VANTREL_PROGRAM, "--lang", "en", "--connect", host.endpoint()}, env,
              out_folder() / "vantrel-session.log");
    auto mapped = screen.wait_mapped(Clock::now() + 60s);
    if (!mapped || !host.wait_for_line("pairing ", 60s)) {
      state.SkipWithError("no pairing prompt");
      return;
    }
    const Window win = mapped->first;
    // "Codes Match": the white button just right of the panel's middle.
    const auto [w, h] = screen.size(win);
    const int bx = w / 2 + 12 * w / 1280, by = h / 2 + 82 * w / 1280;
    if (!wait_sample(screen, win, Clock::now() + 30s, [&](const Sample& s) { return s.at(bx, by) == 0xFFFFFF; })) {
      state.SkipWithError("no \"Codes Match\" button");
      return;
    }
    save_picture(screen, win, "session-pairing.png");
    sh(fmt::format("xdotool mousemove --window {} {} {} click 1 mousemove 0 0", win, bx, by));
    // The first picture: the middle of the window moves between two read-backs.
    std::optional<std::vector<uint32_t>> last;
    auto first = wait_sample(screen, win, Clock::now() + 60s, [&](const Sample& s) {
      auto m = middle(s);
      const bool moved = last && *last != m && s.at(bx, by) != 0xFFFFFF;
      last = std::move(m);
      return moved;
    });
    if (!first) {
      state.SkipWithError("no moving picture after pairing");
      return;
    }
    const MemoryTrace trace = trace_memory(app, screen, win, g_seconds);
    const double fps = presented_fps(screen, win, 5);
    save_picture(screen, win, "session.png");
    {
      std::ofstream host_log(out_folder() / "selka-host.log");
      for (const auto& line : host.lines()) host_log << line << "\n";
    }
    if (trace.ended) {
      state.SkipWithError("the program ended during the session");
      return;
    }
    const MemoryFigures session = figures(trace);
    const bool audio = !host.lines_with("audio ").empty() && host.lines_with("audio ").back().ends_with(" on");

    std::printf("\nMemory of vantrel (MiB; VmRSS every 0.5 s)\n");
    std::printf("  %-40s %8s %8s %8s %8s %8s %10s %10s\n", "", "steady", "peak RSS", "VmHWM", "first", "last",
                "slope/min", "2nd half");
    const auto row = [](const std::string& name, const MemoryFigures& f) {
      std::printf("  %-40s %8.1f %8.1f %8.1f %8.1f %8.1f %10.2f %10.2f\n", name.c_str(), f.steady, f.peak_rss, f.hwm,
                  f.first, f.last, f.slope_mib_per_min, f.late_slope_mib_per_min);
    };
    row("library window, 200 computers (10 s)", library);
    row(fmt::format("1920x1080 60 fps host session ({} s)", g_seconds), session);
    const int every = std::max(5, g_seconds / 12);  // seconds between the values shown
    std::printf("  session RSS every %d s:", every);
    for (std::size_t i = 0; i < trace.rss_mib.size(); i += static_cast<std::size_t>(every) * 2)
      std::printf(" %.1f", trace.rss_mib[i]);
    std::printf("\n");
    std::printf("  session picture changed in %d of %d read-backs 0.5 s apart; %.1f pictures drawn a second\n"
                "  (of the host's 60) over the next 5 s; host sound %s\n",
                trace.changes, trace.samples - 1, fps, audio ? "on" : "not asked for");

    state.SetIterationTime(static_cast<double>(g_seconds));
    state.counters["session_steady_MiB"] = session.steady;
    state.counters["session_peak_MiB"] = session.hwm;
    state.counters["session_slope_MiB_min"] = session.slope_mib_per_min;
    state.counters["session_late_slope_MiB_min"] = session.late_slope_mib_per_min;
    state.counters["library_steady_MiB"] = library.steady;
    state.counters["session_to_library"] = library.steady > 0 ? session.steady / library.steady : 0;
    state.counters["picture_changes"] = trace.changes;
    state.counters["drawn_fps"] = fps;
  }
}

BENCHMARK(BM_StartToFirstFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostSessionMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--runs=")) g_runs = std::max(1, std::stoi(a.substr(7)));
    if (a.starts_with("--seconds=")) g_seconds = std::max(2, std::stoi(a.substr(10)));
  }
  // The program browses and scans the networks it can see: only inside a
  // namespace of its own (scripts/netns-run, as `make bench` runs it).
  if (const char* netns = std::getenv("VT_IN_NETNS"); netns == nullptr || std::string_view(netns) != "1") {
    std::printf("vt_bench_program: skipped (run it under scripts/netns-run)\n");
    return 0;
  }
  if (!have_program("Xvfb") || !have_program("xdotool")) {
    std::printf("vt_bench_program: skipped (needs Xvfb and xdotool)\n");
    return 0;
  }
  vt::gui_testing::XvfbDisplay display(vt::gui_testing::ScreenSpec{1920, 1080, 96});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
