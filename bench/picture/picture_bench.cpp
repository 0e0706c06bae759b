// Picture files and comparison at screen sizes, with ImageMagick doing the
// same work on the same files in the same run (its figures include starting
// the program, which is how the headless tests would use it), and the
// headless VNC test's own cost after the last update: framebuffer to picture,
// PNG saved, test pattern made and compared.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "headless/headless_vnc.h"
#include "headless/picture.h"

namespace {

using vt::app::RgbaPicture;

std::filesystem::path bench_dir() {
  static std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("vt-picture-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A screen-like picture: the test pattern with a band of noise and some text-like strokes.
RgbaPicture screen(uint64_t w, uint64_t h, uint32_t seed) {
  RgbaPicture p = vt::app::vnc_test_pattern(w, h);
  std::mt19937 rng(seed);
  for (uint64_t y = h / 4; y < h / 4 + h / 8; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      uint8_t* q = p.pixels.data() + (y * w + x) * 4;
      q[0] = static_cast<uint8_t>(rng());
      q[1] = static_cast<uint8_t>(q[0] + x);
    }
  }
  return p;
}

const RgbaPicture& picture_1440(uint32_t seed) {
  static RgbaPicture a = screen(2560, 1440, 1);
  static RgbaPicture b = [] {
    RgbaPicture p = screen(2560, 1440, 1);
    for (std::size_t i = 0; i < p.pixels.size(); i += 97) p.pixels[i] ^= 3;
    return p;
  }();
  return seed == 1 ? a : b;
}

const RgbaPicture& picture_2160() {
  static RgbaPicture p = screen(3840, 2160, 1);
  return p;
}

std::string file(const char* name) { return (bench_dir() / name).string(); }

void ensure_files() {
  static bool done = [] {
    (void)vt::app::save_png_file(picture_1440(1), file("a.png"));
    (void)vt::app::save_png_file(picture_1440(2), file("b.png"));
    (void)vt::app::save_png_file(picture_2160(), file("big.png"));
    std::ofstream(file("a.rgba"), std::ios::binary)
        .write(reinterpret_cast<const char*>(picture_1440(1).pixels.data()),
               static_cast<std::streamsize>(picture_1440(1).pixels.size()));
    return true;
  }();
  (void)done;
}

void run_or_fail(benchmark::State& state, const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

// compare_pictures of two 2560 x 1440 pictures in memory.
void BM_ComparePictures_Same1440(benchmark::State& state) {
  const auto& a = picture_1440(1);
  const auto& b = picture_1440(2);
  for (auto _ : state) benchmark::DoNotOptimize(vt::app::compare_pictures(a, b));
}
BENCHMARK(BM_ComparePictures_Same1440)->Unit(benchmark::kMillisecond);

// The reference at 3840 x 2160 resampled to 2560 x 1440 and compared.
void BM_ComparePictures_Resampled2160To1440(benchmark::State& state) {
  const auto& a = picture_1440(1);
  const auto& big = picture_2160();
  for (auto _ : state) benchmark::DoNotOptimize(vt::app::compare_pictures(a, big));
}
BENCHMARK(BM_ComparePictures_Resampled2160To1440)->Unit(benchmark::kMillisecond);

// Files in, difference out: what the headless tests do with a reference file.
void BM_LoadAndCompare_Same1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) {
    auto a = vt::app::load_png_file(file("a.png"));
    auto b = vt::app::load_png_file(file("b.png"));
    benchmark::DoNotOptimize(vt::app::compare_pictures(*a, *b));
  }
}
BENCHMARK(BM_LoadAndCompare_Same1440)->Unit(benchmark::kMillisecond);

void BM_ImageMagick_ComparePsnr_Same1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) {
    // compare exits 1 when the pictures differ; the figure is what counts.
    std::system(("compare -metric PSNR " + file("a.png") + " " + file("b.png") + " null: >/dev/null 2>&1").c_str());
  }
}
BENCHMARK(BM_ImageMagick_ComparePsnr_Same1440)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadAndCompare_Resampled2160To1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) {
    auto a = vt::app::load_png_file(file("a.png"));
    auto big = vt::app::load_png_file(file("big.png"));
    benchmark::DoNotOptimize(vt::app::compare_pictures(*a, *big));
  }
}
BENCHMARK(BM_LoadAndCompare_Resampled2160To1440)->Unit(benchmark::kMillisecond);

void BM_ImageMagick_ResizeAndComparePsnr_2160To1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) {
    std::system(("convert " + file("a.png") + " \\( " + file("big.png") +
                 " -filter Triangle -resize 2560x1440! \\) -metric PSNR -compare -format '%[distortion]' info: "
                 ">/dev/null 2>&1")
                    .c_str());
  }
}
BENCHMARK(BM_ImageMagick_ResizeAndComparePsnr_2160To1440)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SavePng_1440(benchmark::State& state) {
  const auto& a = picture_1440(1);
  for (auto _ : state) {
    if (!vt::app::save_png_file(a, file("saved.png"))) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SavePng_1440)->Unit(benchmark::kMillisecond);

void BM_ImageMagick_SavePng_1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) run_or_fail(state, "convert -size 2560x1440 -depth 8 rgba:" + file("a.rgba") + " " + file("im.png"));
}
BENCHMARK(BM_ImageMagick_SavePng_1440)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadPng_1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) benchmark::DoNotOptimize(vt::app::load_png_file(file("a.png")));
}
BENCHMARK(BM_LoadPng_1440)->Unit(benchmark::kMillisecond);

void BM_ImageMagick_LoadPng_1440(benchmark::State& state) {
  ensure_files();
  for (auto _ : state) run_or_fail(state, "convert " + file("a.png") + " -depth 8 rgba:" + file("im.rgba"));
}
BENCHMARK(BM_ImageMagick_LoadPng_1440)->Unit(benchmark::kMillisecond)->Iterations(3);

// The headless VNC test after its last update: framebuffer to picture, saved,
// compared with the test pattern of its size.
void BM_HeadlessVncFinish(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  auto fb = std::make_shared<vt::rfb::LockedFramebuffer>();
  {
    auto pattern = vt::app::vnc_test_pattern(w, h);
    std::vector<uint32_t> values(std::size_t{w} * h);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const uint8_t* p = pattern.pixels.data() + i * 4;
      values[i] = 0xFF000000u | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
    auto locked = fb->lock();
    locked->resize(w, h);
    locked->put_pixels(0, 0, w, h, values);
  }
  for (auto _ : state) {
    auto picture = vt::app::framebuffer_picture(fb);
    if (!vt::app::save_png_file(*picture, file("vnc.png"), vt::app::SaveTarget::OwnRegularFile)) {
      state.SkipWithError("save failed");
    }
    auto d = vt::app::compare_pictures(*picture, vt::app::vnc_test_pattern(picture->width, picture->height));
    if (d.max != 0) state.SkipWithError("pattern differs");
  }
}
BENCHMARK(BM_HeadlessVncFinish)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("VT_BENCH_KEEP")) std::filesystem::remove_all(bench_dir());
  return 0;
}
