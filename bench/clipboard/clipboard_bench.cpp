// A 2560 x 1440 screen picture through the X11 clipboard on an Xvfb of its
// own: our write (the PNG decoded into the bitmap we also offer, the
// selection taken), our read of a PNG that another connection owns, our read
// of a bitmap that xclip owns (bitmap to RGBA to PNG), a session window's
// sync writing a picture from the remote side while another one polls it
// (write, read and hashing), and, as the peer of the same run, xclip reading
// the PNG from us.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vt/platform/clipboard_sync.h"
#include "vt/platform/x11_clipboard.h"

extern char** environ;

namespace {

using namespace vt::platform;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

// A desktop-like picture: gradients, flat panels and a noisy photo region.
vt::png::RgbaPicture screen_picture() {
  const uint64_t w = 2560, h = 1440;
  vt::png::RgbaPicture p{std::vector<uint8_t>(w * h * 4), w, h};
  std::mt19937 rng(7);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      uint8_t* px = &p.pixels[(y * w + x) * 4];
      if (x > 1600 && y > 400 && y < 1100) {
        uint32_t v = rng();
        px[0] = static_cast<uint8_t>(v), px[1] = static_cast<uint8_t>(v >> 8), px[2] = static_cast<uint8_t>(v >> 16);
      } else if ((x / 320 + y / 180) % 3 == 0) {
        px[0] = 240, px[1] = 240, px[2] = 245;
      } else {
        px[0] = static_cast<uint8_t>(x / 10), px[1] = static_cast<uint8_t>(y / 6), px[2] = 128;
      }
      px[3] = 255;
    }
  }
  return p;
}

struct Setup {
  pid_t xvfb = -1;
  std::unique_ptr<X11Clipboard> owner, reader;
  std::vector<uint8_t> png;
  std::string bmp_file;
  bool ok = false;

  Setup() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "64x64x24"});
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    auto a = X11Clipboard::open();
    auto b = X11Clipboard::open();
    if (!a || !b) return;
    owner = std::move(*a);
    reader = std::move(*b);
    auto picture = screen_picture();
    png = rgba_to_png(picture).value_or(std::vector<uint8_t>{});
    auto bmp = dib_to_bmp_file(rgba_to_dib(picture));
    bmp_file = "/tmp/vt-clipboard-bench-" + std::to_string(::getpid()) + ".bmp";
    std::ofstream(bmp_file, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
    ok = !png.empty();
  }
  ~Setup() {
    owner.reset();
    reader.reset();
    std::remove(bmp_file.c_str());
    stop(xvfb);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_WritePicture(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("no X server");
  const auto content = ClipboardContent::image(s.png);
  for (auto _ : state) {
    if (s.owner->write_content(content)) return state.SkipWithError("write failed");
  }
  state.counters["png_MB"] = static_cast<double>(s.png.size()) / 1e6;
}

void BM_ReadPng(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("no X server");
  if (s.owner->write_content(ClipboardContent::image(s.png))) return state.SkipWithError("write failed");
  for (auto _ : state) {
    auto c = s.reader->read_content();
    if (!c.as_image() || c.as_image()->size() != s.png.size()) return state.SkipWithError("read failed");
  }
}

void BM_XclipReadsPngFromUs(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("no X server");
  if (s.owner->write_content(ClipboardContent::image(s.png))) return state.SkipWithError("write failed");
  for (auto _ : state) {
    if (std::system("xclip -selection clipboard -o -t image/png > /dev/null") != 0) {
      return state.SkipWithError("xclip failed");
    }
  }
}

void BM_ReadBmpFromXclip(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("no X server");
  auto before = s.reader->sequence_number();
  pid_t xclip = spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/bmp", "-i", s.bmp_file});
  for (int i = 0; i < 3000 && s.reader->sequence_number() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    auto c = s.reader->read_content();
    if (!c.as_image()) {
      state.SkipWithError("read failed");
      break;
    }
  }
  stop(xclip);
}

// One session window writes the remote side's picture, another (its own X
// connection) finds it by its change counter and reads it for sending. Two
// pictures take turns so that neither side takes one for an echo.
void BM_SyncPictureAppliedThenPolled(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) return state.SkipWithError("no X server");
  auto other = screen_picture();
  for (std::size_t i = 0; i < 4 * 64; i += 4) other.pixels[i] ^= 0xff;
  const ClipboardContent pictures[2] = {ClipboardContent::image(s.png),
                                        ClipboardContent::image(rgba_to_png(other).value_or(std::vector<uint8_t>{}))};
  struct Borrowed final : ClipboardBackend {
    explicit Borrowed(ClipboardBackend& b) : b(b) {}
    std::optional<uint32_t> sequence_number() override { return b.sequence_number(); }
    ClipboardContent read_content() override { return b.read_content(); }
    std::optional<std::string> write_content(const ClipboardContent& c) override { return b.write_content(c); }
    ClipboardBackend& b;
  };
  ClipboardSync writer(std::make_unique<Borrowed>(*s.owner), true);
  ClipboardSync poller(std::make_unique<Borrowed>(*s.reader), true);
  int turn = 0;
  for (auto _ : state) {
    const ClipboardContent& picture = pictures[turn++ % 2];
    if (!apply_remote_clipboard(writer, picture)) return state.SkipWithError("write failed");
    std::optional<ClipboardContent> polled;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!polled && std::chrono::steady_clock::now() < give_up) {
      polled = poll_local_clipboard(poller);
      if (!polled) std::this_thread::yield();
    }
    if (!polled || polled->size() != picture.size()) return state.SkipWithError("poll failed");
  }
}

BENCHMARK(BM_WritePicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncPictureAppliedThenPolled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XclipReadsPngFromUs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBmpFromXclip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
