// The GPU renderers drawn in a real window (Xvfb, llvmpipe) and read back:
// the video renderer against the CPU conversion, the VNC screen renderer
// against the framebuffer's own bytes, and what each uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "render/screen_renderer.h"
#include "render/video_renderer.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"

namespace vt::app {
namespace {

constexpr int kW = 800, kH = 600;  // the window, in pixels (scale 1)

// A window whose frames draw `paint` into the background draw list.
struct RenderWindow {
  std::function<void(ImDrawList*)> paint;
  gui_testing::FrameDriver driver{{kW, kH, 1.0f, false}, [this] {
                                    if (paint) paint(ImGui::GetBackgroundDrawList());
                                  }};
  RgbaPicture draw(std::function<void(ImDrawList*)> p) {
    paint = std::move(p);
    RgbaPicture pic = driver.read_back();
    if (const char* dir = std::getenv("VT_RENDER_PNG_DIR")) {
      static int n = 0;
      (void)save_png_file(pic, std::string(dir) + "/render-" + std::to_string(n++) + ".png", SaveTarget::Any);
    }
    return pic;
  }
};

// A picture as a decoder leaves it: rows with padding beyond the width.
media::Plane padded_plane(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
  const std::size_t stride = w + 40;
  auto buf = std::make_shared<std::vector<uint8_t>>(stride * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) (*buf)[y * stride + x] = f(x, y);
  return media::Plane(buf, buf->data(), w, h, stride);
}

std::shared_ptr<const media::DisplayFrame> test_picture(uint32_t w, uint32_t h, bool c444, bool full,
                                                        uint64_t generation) {
  auto f = std::make_shared<media::DisplayFrame>();
  const uint32_t cw = c444 ? w : w - w / 2, ch = c444 ? h : h - h / 2;
  const double k = c444 ? 0.25 : 0.5;  // chroma varies smoothly over luma pixels
  f->y = padded_plane(w, h, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 3 + y * 5 + x * y % 7) & 255); });
  f->cb = padded_plane(cw, ch, [k](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(std::lround(128 + 60 * std::sin(k * (0.015 * x + 0.011 * y))));
  });
  f->cr = padded_plane(cw, ch, [k](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(std::lround(128 + 60 * std::cos(k * (0.013 * x - 0.017 * y))));
  });
  f->width = w;
  f->height = h;
  f->chroma444 = c444;
  f->full_range = full;
  f->generation = generation;
  return f;
}

// The channel differences between the window's pixels and the reference
// picture's pixels at (ox + x, oy + y): the largest, and how many exceed 2.
struct Difference {
  int max = 0;
  int above_two = 0;
};
Difference difference(const RgbaPicture& window, const std::vector<uint8_t>& ref, uint32_t ref_w, uint32_t ox,
                      uint32_t oy) {
  Difference d;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) {
        const int a = window.pixels[(std::size_t{y} * window.width + x) * 4 + c];
        const int b = ref[((std::size_t{oy} + y) * ref_w + ox + x) * 4 + c];
        d.max = std::max(d.max, std::abs(a - b));
        d.above_two += std::abs(a - b) > 2;
      }
  return d;
}

std::array<GLint, 2> texture_size(GLuint tex) {
  std::array<GLint, 2> s{};
  glBindTexture(GL_TEXTURE_2D, tex);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &s[0]);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &s[1]);
  glBindTexture(GL_TEXTURE_2D, 0);
  return s;
}

// The label a GPU debugger shows for a texture (llvmpipe has KHR_debug).
std::string texture_label(GLuint tex) {
  char text[256] = {};
  GLsizei length = 0;
  glGetObjectLabel(GL_TEXTURE, tex, sizeof text, &length, text);
  return std::string(text, static_cast<std::size_t>(std::max<GLsizei>(length, 0)));
}

TEST(VideoRendererGui, MatchesTheCpuConversionAtOneToOne) {
  RenderWindow win;
  auto res = install_video_renderer(false);
  struct Case {
    uint32_t w, h;
    bool c444, full;
  };
  uint64_t gen = 0;
  for (const Case c : {Case{1921, 1081, false, false}, Case{1921, 1081, true, true}, Case{1280, 720, false, true},
                       Case{1000, 601, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.c444 ? " 4:4:4" : " 4:2:0")
                                    << (c.full ? " full" : " limited"));
    const auto frame = test_picture(c.w, c.h, c.c444, c.full, ++gen);
    const std::vector<uint8_t> ref = media::yuv_to_rgba(*frame);
    const uint64_t uploads = res->counters().plane_uploads;
    // The top-left and the bottom-right 800 x 600 of the picture, pixel for
    // pixel (a zoomed-in, panned view): one upload for both.
    const float du = float(kW) / float(c.w), dv = float(kH) / float(c.h);
    const std::pair<uint32_t, uint32_t> origins[] = {{0, 0}, {c.w - kW, c.h - kH}};
    for (const auto& [ox, oy] : origins) {
      const UvRect uv{float(ox) / float(c.w), float(oy) / float(c.h), float(ox) / float(c.w) + du,
                      float(oy) / float(c.h) + dv};
      const RgbaPicture pic = win.draw([&](ImDrawList* dl) { add_video_paint(dl, *res, {0, 0}, {kW, kH}, {frame, uv}); });
      ASSERT_EQ(pic.width, uint64_t{kW});
      const Difference d = difference(pic, ref, c.w, ox, oy);
      if (c.c444 || c.w % 2 == 0) {
        EXPECT_LE(d.max, 2) << "at " << ox << "," << oy;
      } else {
        // Odd 4:2:0 widths: the half-sample chroma offset is relative to the
        // luma width, so chroma positions drift up to half a chroma sample
        // from the CPU's toward the far edge; llvmpipe's filtering adds a
        // level on a few rows.
        EXPECT_LE(d.max, 4) << "at " << ox << "," << oy;
        EXPECT_LE(d.above_two, kW * kH * 3 / 1000) << "at " << ox << "," << oy;
      }
    }
    EXPECT_EQ(res->counters().plane_uploads, uploads + 3);
  }
  EXPECT_GE(res->counters().uniform_writes, 8u);
}

TEST(VideoRendererGui, TexturesAreRecreatedOnlyOnSizeOrFormatChanges) {
  RenderWindow win;
  auto res = install_video_renderer(false);
  struct Step {
    uint32_t w, h;
    bool c444;
    uint64_t sets;  // texture sets made so far
    GLint chroma_w, chroma_h;
  };
  const Step steps[] = {
      {1921, 1081, false, 1, 961, 541},
      {1921, 1081, false, 1, 961, 541},  // a new picture of the same kind: upload only
      {1921, 1081, true, 2, 1921, 1081},
      {1921, 1081, false, 3, 961, 541},  // 4:4:4 -> 4:2:0 at the same size
      {1280, 720, false, 4, 640, 360},
      {1, 1, false, 5, 1, 1},
  };
  uint64_t gen = 10;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << (s.c444 ? " 4:4:4" : " 4:2:0"));
    const auto frame = test_picture(s.w, s.h, s.c444, false, ++gen);
    win.draw([&](ImDrawList* dl) { add_video_paint(dl, *res, {0, 0}, {kW, kH}, {frame, {}}); });
    EXPECT_EQ(res->counters().texture_sets, s.sets);
    const auto t = res->textures();
    EXPECT_EQ(texture_size(t[0]), (std::array<GLint, 2>{GLint(s.w), GLint(s.h)}));
    EXPECT_EQ(texture_size(t[1]), (std::array<GLint, 2>{s.chroma_w, s.chroma_h}));
    EXPECT_EQ(texture_size(t[2]), (std::array<GLint, 2>{s.chroma_w, s.chroma_h}));
    // Every new set carries the names a GPU debugger shows.
    EXPECT_EQ(texture_label(t[0]), "vantrel y");
    EXPECT_EQ(texture_label(t[1]), "vantrel cb");
    EXPECT_EQ(texture_label(t[2]), "vantrel cr");
  }
  // The same picture drawn again (a repaint for other reasons): only the uniforms.
  const VideoCounters before = res->counters();
  const auto frame = test_picture(64, 64, false, false, gen);  // same generation as the last one drawn
  win.draw([&](ImDrawList* dl) { add_video_paint(dl, *res, {0, 0}, {kW, kH}, {frame, {}}); });
  EXPECT_EQ(res->counters().plane_uploads, before.plane_uploads);
  EXPECT_EQ(res->counters().uniform_writes, before.uniform_writes + 1);
  EXPECT_EQ(res->counters().draws, before.draws + 1);
}

TEST(VideoRendererGui, NothingIsDrawnBeforeAPictureOrForInconsistentPlanes) {
  RenderWindow win;
  auto res = install_video_renderer(false);
  const RgbaPicture empty = win.draw(nullptr);
  RgbaPicture pic = win.draw([&](ImDrawList* dl) { add_video_paint(dl, *res, {0, 0}, {kW, kH}, {nullptr, {}}); });
  EXPECT_EQ(pic, empty);
  // Planes smaller than the picture's stated size are never read.
  auto bad = std::make_shared<media::DisplayFrame>(*test_picture(64, 64, false, false, 1));
  bad->width = 4000;
  pic = win.draw([&](ImDrawList* dl) { add_video_paint(dl, *res, {0, 0}, {kW, kH}, {bad, {}}); });
  EXPECT_EQ(pic, empty);
  EXPECT_EQ(res->counters().plane_uploads, 0u);
}

TEST(VideoRendererGui, UniformsFollowRangeFormatAndTarget) {
  media::DisplayFrame f;
  f.width = 1921;
  f.height = 1081;
  VideoParams p = video_params(f, {0.1f, 0.2f, 0.3f, 0.4f}, false);
  EXPECT_FLOAT_EQ(p.chroma_offset[0], 0.5f / 1921.0f);
  EXPECT_FLOAT_EQ(p.y_offset, 0.0627451f);
  EXPECT_FLOAT_EQ(p.y_scale, 1.1643835f);
  EXPECT_FLOAT_EQ(p.c_scale, 1.1383928f);
  EXPECT_FLOAT_EQ(p.c_offset, 0.5019608f);
  EXPECT_EQ(p.linear_out, 0.0f);
  EXPECT_EQ(p.uv_max[1], 0.4f);
  f.full_range = true;
  f.chroma444 = true;
  p = video_params(f, {}, true);
  EXPECT_EQ(p.chroma_offset[0], 0.0f);
  EXPECT_EQ(p.y_offset, 0.0f);
  EXPECT_EQ(p.y_scale, 1.0f);
  EXPECT_EQ(p.c_scale, 1.0f);
  EXPECT_EQ(p.linear_out, 1.0f);
}

// The VNC side: a session's shared state with a framebuffer of the given size.
std::shared_ptr<rfb::LockedVncShared> vnc_state(uint32_t w, uint32_t h) {
  auto shared = std::make_shared<rfb::LockedVncShared>();
  if (w > 0 || h > 0) {
    auto fb = std::make_shared<rfb::LockedFramebuffer>();
    fb->lock()->resize(w, h);
    shared->lock()->framebuffer = fb;
  }
  // As the session publishes it.
  shared->lock()->width = w;
  shared->lock()->height = h;
  shared->lock()->full_refresh = true;
  return shared;
}

uint32_t pattern(uint32_t x, uint32_t y) { return ((x * 7) & 255) << 16 | ((y * 3) & 255) << 8 | ((x ^ y) & 255); }

void fill_pattern(rfb::LockedVncShared& shared) {
  auto fb_handle = shared.lock()->framebuffer;
  auto fb = fb_handle->lock();
  std::vector<uint32_t> px(std::size_t{fb->width()} * fb->height());
  for (uint32_t y = 0; y < fb->height(); ++y)
    for (uint32_t x = 0; x < fb->width(); ++x) px[std::size_t{y} * fb->width() + x] = pattern(x, y);
  fb->put_pixels(0, 0, fb->width(), fb->height(), px);
}

// Upload time no frame of a test runs out of, however loaded the machine:
// every change goes up in the frame that takes it.
constexpr std::chrono::microseconds kUnhurried = std::chrono::hours(1);
VncRendererOptions unhurried() { return {.upload_time = kUnhurried, .tiles_per_frame = UINT32_MAX}; }

// Whether the window shows the framebuffer's pixels exactly in [0, w) x [0, h).
int mismatches(const RgbaPicture& pic, rfb::LockedVncShared& shared) {
  auto fb_handle = shared.lock()->framebuffer;
  auto fb = fb_handle->lock();
  int bad = 0;
  for (uint32_t y = 0; y < std::min<uint32_t>(fb->height(), kH); ++y)
    for (uint32_t x = 0; x < std::min<uint32_t>(fb->width(), kW); ++x) {
      const uint32_t p = fb->pixel(x, y);
      const uint8_t* q = &pic.pixels[(std::size_t{y} * pic.width + x) * 4];
      bad += q[0] != ((p >> 16) & 255) || q[1] != ((p >> 8) & 255) || q[2] != (p & 255);
    }
  return bad;
}

TEST(VncRendererGui, DrawsTheFramebufferExactlyAndUploadsOnlyTheDamage) {
  RenderWindow win;
  auto res = install_vnc_renderer(false, nullptr, unhurried());
  EXPECT_EQ(res->texture_format(), GLenum(GL_RGBA8));
  auto shared = vnc_state(kW, kH);
  fill_pattern(*shared);
  shared->lock()->dirty_rects = {{0, 0, 10, 10}};  // superseded by the full upload
  auto paint = [&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {shared, {0, 0, 1, 1}}); };
  RgbaPicture pic = win.draw(paint);
  EXPECT_EQ(mismatches(pic, *shared), 0);
  EXPECT_EQ(res->counters().texture_creations, 1u);
  EXPECT_EQ(res->counters().uploaded_pixels, uint64_t{kW} * kH);
  EXPECT_TRUE(shared->lock()->dirty_rects.empty());
  EXPECT_FALSE(shared->lock()->full_refresh);

  // A 64 x 64 change uploads 64 x 64 pixels; rectangles past the edges are
  // cut there or skipped.
  {
    auto fb_handle = shared->lock()->framebuffer;
    auto fb = fb_handle->lock();
    fb->fill_rect(100, 200, 64, 64, 0x00FF8000);
    fb->fill_rect(780, 590, 20, 10, 0x000000FF);
  }
  shared->lock()->dirty_rects = {{100, 200, 64, 64}, {780, 590, 100, 100}, {800, 0, 5, 5}, {0, 600, 5, 5},
                                 {UINT32_MAX, 3, UINT32_MAX, 1}};
  uint64_t before = res->counters().uploaded_pixels;
  pic = win.draw(paint);
  EXPECT_EQ(res->counters().uploaded_pixels - before, 64u * 64u + 20u * 10u);
  EXPECT_EQ(mismatches(pic, *shared), 0);
  EXPECT_EQ(gui_testing::pixel_at(pic, 130, 230), (gui_testing::Rgb{0xFF, 0x80, 0x00}));

  // A repaint with nothing new uploads nothing but still draws.
  before = res->counters().uploaded_pixels;
  const uint64_t draws = res->counters().draws;
  pic = win.draw(paint);
  EXPECT_EQ(res->counters().uploaded_pixels, before);
  EXPECT_EQ(res->counters().draws, draws + 1);
  EXPECT_EQ(mismatches(pic, *shared), 0);

  // A new session of the same size: the whole picture, whatever its dirty list says.
  auto second = vnc_state(kW, kH);
  second->lock()->full_refresh = false;
  second->lock()->dirty_rects = {{0, 0, 1, 1}};
  before = res->counters().uploaded_pixels;
  pic = win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {second, {0, 0, 1, 1}}); });
  EXPECT_EQ(res->counters().uploaded_pixels - before, uint64_t{kW} * kH);
  EXPECT_EQ(res->counters().texture_creations, 1u);
  EXPECT_EQ(gui_testing::pixel_at(pic, 5, 5), (gui_testing::Rgb{0, 0, 0}));
}

TEST(VncRendererGui, ResizeRecreatesTheTextureAndZoomShowsTheVisiblePart) {
  RenderWindow win;
  auto res = install_vnc_renderer(false, nullptr, unhurried());
  auto shared = vnc_state(1920, 1080);
  fill_pattern(*shared);
  UvRect uv{0, 0, 1, 1};
  auto paint = [&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {shared, uv}); };
  win.draw(paint);
  EXPECT_EQ(res->texture_width(), 1920u);
  {
    auto fb_handle = shared->lock()->framebuffer;
    fb_handle->lock()->resize(1280, 800);
  }
  fill_pattern(*shared);
  shared->lock()->full_refresh = true;
  const uint64_t before = res->counters().uploaded_pixels;
  // Zoomed in: the 800 x 600 pixels at (400, 150) fill the window one to one.
  uv = {400.0f / 1280, 150.0f / 800, 1200.0f / 1280, 750.0f / 800};
  const RgbaPicture pic = win.draw(paint);
  EXPECT_EQ(res->counters().texture_creations, 2u);
  EXPECT_EQ(res->texture_width(), 1280u);
  EXPECT_EQ(res->texture_height(), 800u);
  EXPECT_EQ(res->counters().uploaded_pixels - before, 1280u * 800u);
  int bad = 0;
  for (int y = 0; y < kH; y += 7)
    for (int x = 0; x < kW; x += 5) {
      const uint32_t p = pattern(uint32_t(x + 400), uint32_t(y + 150));
      bad += gui_testing::pixel_at(pic, x, y) !=
             gui_testing::Rgb{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    }
  EXPECT_EQ(bad, 0);
}

// A clock that moves `step` on every reading: the renderer's upload time,
// simulated.
struct SteppingClock {
  std::chrono::steady_clock::time_point now{};
  std::chrono::microseconds step;
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now += step; };
  }
};

// A change larger than one frame's upload time goes up over several frames
// in writes of the step's rows, with a repaint asked for while some of it
// waits; each such frame is drawn although nothing else changed (the
// frames are plain ones, which the window drops when their signature is the
// last one shown). Damage that arrives meanwhile joins what waits, and the
// window then shows the whole picture.
TEST(VncRendererGui, AHugeChangeGoesUpOverSeveralFramesWithinTheUploadTime) {
  RenderWindow win;
  int repaints = 0;
  SteppingClock clock{{}, std::chrono::microseconds(3000)};
  constexpr uint32_t kFbW = 4096, kFbH = 2500;
  // One tile; 256 rows a write; 3 ms a step against 8 ms a frame: three
  // steps a frame (the first frame's first one makes the tile).
  auto res = install_vnc_renderer(false, std::make_shared<const std::function<void()>>([&] { ++repaints; }),
                                  {.tile_size = 4096,
                                   .upload_time = std::chrono::microseconds(8000),
                                   .upload_step = 256u * kFbW,
                                   .clock = clock.fn()});
  auto shared = vnc_state(kFbW, kFbH);
  fill_pattern(*shared);
  // One to one: the window shows the framebuffer's top left corner.
  const UvRect uv{0, 0, float(kW) / kFbW, float(kH) / kFbH};
  // A new window's first frames are drawn whatever they show: let it settle
  // until a frame is dropped as unchanged.
  for (int i = 0; i < 500 && win.driver.shell().frames_unchanged() == 0; ++i) win.driver.frame();
  ASSERT_GT(win.driver.shell().frames_unchanged(), 0u);
  win.paint = [&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {shared, uv}); };
  std::vector<uint64_t> per_frame;
  for (int frame = 0; frame < 10 && (per_frame.empty() || per_frame.back() > 0); ++frame) {
    const uint64_t before = res->counters().uploaded_pixels;
    if (frame == 1) {  // the top left corner changes while the rest of the picture waits
      auto fb_handle = shared->lock()->framebuffer;
      fb_handle->lock()->fill_rect(10, 10, 30, 30, 0x0000FF00);
      shared->lock()->dirty_rects = {{10, 10, 30, 30}};
    }
    win.driver.frame();
    per_frame.push_back(res->counters().uploaded_pixels - before);
  }
  // 512 and 768 rows a frame (a frame's uploads happen only when it is
  // drawn), then the rest with the new corner; then nothing is left to write.
  EXPECT_EQ(per_frame, (std::vector<uint64_t>{512u * kFbW, 768u * kFbW, 768u * kFbW, 452u * kFbW + 30u * 30u, 0}));
  EXPECT_EQ(repaints, 3);
  EXPECT_FALSE(res->upload_pending());
  const RgbaPicture pic = win.draw(win.paint);
  EXPECT_EQ(mismatches(pic, *shared), 0);
  EXPECT_EQ(gui_testing::pixel_at(pic, 20, 20), (gui_testing::Rgb{0, 0xFF, 0}));
}

// The screen held in many small tiles is drawn exactly as in one texture:
// at one to one, shrunk and enlarged (linear filtering across every seam),
// and zoomed into a part whose edges fall inside tiles. The tiles are made
// only when their pixels arrive.
TEST(VncRendererGui, TilesMeetWithoutSeamsAtAnyScale) {
  RenderWindow win;
  constexpr uint32_t kFbW = 1000, kFbH = 700;
  auto shared = vnc_state(kFbW, kFbH);
  {
    // Sharp edges at and beside the seams of 64-pixel tiles, on smooth gradients.
    auto fb_handle = shared->lock()->framebuffer;
    auto fb = fb_handle->lock();
    std::vector<uint32_t> px(std::size_t{kFbW} * kFbH);
    for (uint32_t y = 0; y < kFbH; ++y)
      for (uint32_t x = 0; x < kFbW; ++x) {
        const bool line = x % 64 == 63 || x % 64 == 0 || y % 64 == 63 || y % 64 == 0;
        px[std::size_t{y} * kFbW + x] =
            line ? ((x / 64 + y / 64) % 2 ? 0xFFFFFFu : 0x000000u) : ((x & 255) << 16) | ((y & 255) << 8) | 0x40;
      }
    fb->put_pixels(0, 0, kFbW, kFbH, px);
  }
  auto one = install_vnc_renderer(false, nullptr, {.tile_size = 4096, .upload_time = kUnhurried});
  auto tiled = install_vnc_renderer(false, nullptr,
                                    {.tile_size = 64, .upload_time = kUnhurried, .tiles_per_frame = UINT32_MAX});
  struct Case {
    const char* what;
    ImVec2 min, max;
    UvRect uv;
  };
  const Case cases[] = {
      {"one to one", {0, 0}, {800, 600}, {0, 0, 0.8f, 600.0f / 700}},
      {"shrunk", {0, 0}, {777, 544}, {0, 0, 1, 1}},
      {"enlarged", {0, 0}, {800, 600}, {100.5f / kFbW, 37.25f / kFbH, 230.0f / kFbW, 140.0f / kFbH}},
      {"zoomed, odd place", {13, 7}, {790, 591}, {61.0f / kFbW, 125.0f / kFbH, 450.0f / kFbW, 420.0f / kFbH}},
  };
  for (const Case& c : cases) {
    const RgbaPicture want = win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *one, c.min, c.max, {shared, c.uv}); });
    const RgbaPicture got = win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *tiled, c.min, c.max, {shared, c.uv}); });
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    int worst = 0;
    std::size_t where = 0;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
      const int d = std::abs(int(got.pixels[i]) - int(want.pixels[i]));
      if (d > worst) {
        worst = d;
        where = i / 4;
      }
    }
    EXPECT_LE(worst, 1) << c.what << ": at (" << where % got.width << ", " << where / got.width << ")";
  }
  EXPECT_EQ(one->tiles_allocated(), 1u);
  EXPECT_EQ(tiled->tiles_allocated(), 16u * 11u);
  EXPECT_EQ(tiled->counters().uploaded_pixels, one->counters().uploaded_pixels);

  // A new screen makes its tiles one a frame when each frame's first step
  // spends its time (the clock says so), and only those its pixels reach:
  // the first write, 70 rows, needs the first two rows of tiles (the second
  // holds row 63 as its border). The frames that only make tiles are drawn
  // too, though nothing else changes.
  SteppingClock clock{{}, std::chrono::microseconds(10000)};
  auto fresh = install_vnc_renderer(false, nullptr, {.tile_size = 64, .upload_step = kFbW * 70u, .clock = clock.fn()});
  win.paint = [&](ImDrawList* dl) { add_vnc_paint(dl, *fresh, {0, 0}, {800, 600}, {shared, {0, 0, 1, 1}}); };
  int frames = 0;
  while (fresh->counters().uploaded_pixels == 0 && frames < 100) {
    win.driver.frame();
    ++frames;
  }
  EXPECT_EQ(frames, 16 * 2 + 1);
  EXPECT_EQ(fresh->tiles_allocated(), 16u * 2u);
  EXPECT_EQ(fresh->counters().uploaded_pixels, kFbW * 70u);
  EXPECT_TRUE(fresh->upload_pending());
  // With all the time it wants, a frame still makes no more than its share
  // of tiles (their memory costs the frame's drawing too); the picture is
  // whole once every tile is made.
  auto capped = install_vnc_renderer(false, nullptr,
                                     {.tile_size = 64, .upload_time = kUnhurried, .tiles_per_frame = 5});
  win.paint = [&](ImDrawList* dl) { add_vnc_paint(dl, *capped, {0, 0}, {800, 600}, {shared, {0, 0, 1, 1}}); };
  std::vector<std::size_t> made;
  while (capped->upload_pending() || made.empty()) {
    win.driver.frame();
    made.push_back(capped->tiles_allocated());
    ASSERT_LT(made.size(), 100u);
  }
  ASSERT_EQ(made.size(), 176u / 5 + 1);
  for (std::size_t i = 0; i + 1 < made.size(); ++i) EXPECT_EQ(made[i], 5 * (i + 1));
  EXPECT_EQ(made.back(), 176u);
  EXPECT_EQ(capped->counters().uploaded_pixels, uint64_t{kFbW} * kFbH);
}

// Through the view's cache, a scaled screen looks as the tiles draw it, also
// after small changes (a few pixels, a row on a tiles' seam) that only part
// of the cache draws again; a frame where the screen did not change draws
// no tile.
TEST(VncRendererGui, TheViewsCacheShowsWhatTheTilesDraw) {
  RenderWindow win;
  constexpr uint32_t kFbW = 1000, kFbH = 700;
  struct Case {
    const char* what;
    ImVec2 min, max;
    UvRect uv;
  };
  const Case cases[] = {
      {"shrunk", {0, 0}, {777, 544}, {0, 0, 1, 1}},
      {"zoomed, odd place", {13, 7}, {790, 591}, {61.0f / kFbW, 125.0f / kFbH, 450.0f / kFbW, 420.0f / kFbH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VncRendererOptions tiles{.tile_size = 64, .upload_time = kUnhurried, .tiles_per_frame = UINT32_MAX};
    auto cached = install_vnc_renderer(false, nullptr, tiles);
    VncRendererOptions each_frame = tiles;
    each_frame.cache_view = false;
    auto direct = install_vnc_renderer(false, nullptr, each_frame);
    auto a = vnc_state(kFbW, kFbH), b = vnc_state(kFbW, kFbH);
    fill_pattern(*a);
    fill_pattern(*b);
    const auto compare = [&] {
      const RgbaPicture want = win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *direct, c.min, c.max, {b, c.uv}); });
      const RgbaPicture got = win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *cached, c.min, c.max, {a, c.uv}); });
      int worst = 0;
      for (std::size_t i = 0; i < got.pixels.size() && i < want.pixels.size(); ++i)
        worst = std::max(worst, std::abs(int(got.pixels[i]) - int(want.pixels[i])));
      return worst;
    };
    // A frame that writes to the tiles draws them directly; the next one,
    // with nothing to write, through the cache.
    const uint64_t cache_draws = cached->counters().cache_draws;
    EXPECT_LE(compare(), 1);
    EXPECT_EQ(cached->counters().cache_draws, cache_draws) << "a frame that wrote";
    EXPECT_LE(compare(), 1) << "settled";
    EXPECT_EQ(cached->counters().cache_draws, cache_draws + 1);
    for (auto* s : {a.get(), b.get()}) {
      auto fb_handle = s->lock()->framebuffer;
      auto fb = fb_handle->lock();
      fb->fill_rect(301, 333, 3, 2, 0x00FFFFFF);
      fb->fill_rect(0, 191, kFbW, 1, 0x00FF0000);
      fb->fill_rect(255, 130, 1, 1, 0x0000FF00);
      s->lock()->dirty_rects = {{301, 333, 3, 2}, {0, 191, kFbW, 1}, {255, 130, 1, 1}};
    }
    EXPECT_LE(compare(), 1) << "writing small changes";
    EXPECT_LE(compare(), 1) << "after small changes";
    EXPECT_EQ(cached->counters().cache_draws, cache_draws + 2);
    const uint64_t tile_draws = cached->counters().tile_draws;
    EXPECT_LE(compare(), 1) << "unchanged";
    EXPECT_EQ(cached->counters().tile_draws, tile_draws);
  }
}

TEST(VncRendererGui, NoFramebufferOrAPoisonedLockLeavesTheTextureAlone) {
  RenderWindow win;
  auto res = install_vnc_renderer(false, nullptr, unhurried());
  const RgbaPicture empty = win.draw(nullptr);
  auto none = vnc_state(0, 0);  // not connected yet
  auto zero = std::make_shared<rfb::LockedVncShared>();
  zero->lock()->framebuffer = std::make_shared<rfb::LockedFramebuffer>();  // connected, still 0 x 0
  for (const auto& s : {none, zero}) {
    const RgbaPicture pic =
        win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {s, {0, 0, 1, 1}}); });
    EXPECT_EQ(pic, empty);
  }
  EXPECT_EQ(res->counters().texture_creations, 0u);
  auto shared = vnc_state(64, 64);
  shared->poison();
  win.draw([&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {shared, {0, 0, 1, 1}}); });
  EXPECT_EQ(res->counters().texture_creations, 0u);
  EXPECT_EQ(res->counters().uniform_writes, 3u);
  EXPECT_TRUE(shared->lock()->full_refresh);
}

// Where a session's large pixel store is freed: on the window's thread, or elsewhere.
std::thread::id window_thread;
std::atomic<int> frees_on_window_thread{0};
std::atomic<int> frees_elsewhere{0};
void count_pixel_store_free(std::size_t) {
  (std::this_thread::get_id() == window_thread ? frees_on_window_thread : frees_elsewhere).fetch_add(1);
}

// Whether `done` holds within a generous limit.
bool test_wait(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The session ends while its picture is being drawn (Disconnect): the paint
// waiting for the frame's render holds the last reference to the session's
// state. That frame still shows the picture as the tiles hold it (through
// the view's cache after a frame that drew it, from the tiles after a frame
// that wrote to them); the framebuffer's large pixel store goes back off the
// window's thread, and the next frame gives the screen's tiles back.
TEST(VncRendererGui, ALastReferenceInAPendingPaintShowsThePictureAndFreesTheScreenOffTheWindowThread) {
  RenderWindow win;
  window_thread = std::this_thread::get_id();
  rfb::watch_pixel_stores_freed(count_pixel_store_free);
  struct Unwatch {
    ~Unwatch() { rfb::watch_pixel_stores_freed(nullptr); }
  } unwatch;

  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "after a frame that drew the view's cache" : "after a frame that wrote to the tiles");
    frees_on_window_thread = 0;
    frees_elsewhere = 0;
    auto res = install_vnc_renderer(false, nullptr, {.tile_size = 512, .tiles_per_frame = 4});
    auto shared = vnc_state(4096, 4096);  // 64 MiB of pixels
    fill_pattern(*shared);
    const auto paint = [&](ImDrawList* dl) { add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {shared, {0, 0, 1, 1}}); };
    RgbaPicture shown = win.draw([&](ImDrawList* dl) {
      EXPECT_FALSE(release_ended_screen(*res));  // the session is alive
      paint(dl);
    });
    EXPECT_GT(res->tiles_allocated(), 0u);
    while (res->upload_pending()) shown = win.draw(paint);
    if (quiet) shown = win.draw(paint);
    EXPECT_EQ(res->view_cached(), quiet);
    const RgbaPicture last = win.draw([&](ImDrawList* dl) {
      EXPECT_FALSE(release_ended_screen(*res));
      add_vnc_paint(dl, *res, {0, 0}, {kW, kH}, {std::move(shared), {0, 0, 1, 1}});
    });
    ASSERT_EQ(shared, nullptr);
    EXPECT_TRUE(last == shown) << "the ended session's last frame does not show its picture";
    EXPECT_TRUE(test_wait([] { return frees_elsewhere.load() + frees_on_window_thread.load() > 0; }));
    EXPECT_EQ(frees_on_window_thread.load(), 0);
    EXPECT_EQ(frees_elsewhere.load(), 1);

    bool released = false;
    win.draw([&](ImDrawList*) { released = release_ended_screen(*res); });
    EXPECT_TRUE(released);
    EXPECT_EQ(res->tiles_allocated(), 0u);
    EXPECT_FALSE(res->view_cached());
    EXPECT_FALSE(res->upload_pending());
    EXPECT_EQ(res->counters().screens_released, 1u);
  }
}

// An offscreen 64 x 64 colour target, sRGB-encoding or not, drawn into
// directly (prepare, then paint, as inside ImGui's render).
class OffscreenTarget {
 public:
  explicit OffscreenTarget(bool srgb) : srgb_(srgb) {
    glGenTextures(1, &tex_);
    glBindTexture(GL_TEXTURE_2D, tex_);
    glTexImage2D(GL_TEXTURE_2D, 0, srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  ~OffscreenTarget() {
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &tex_);
  }
  // Binds the target (sRGB writes on when it is sRGB), runs `draw`, and
  // returns the stored bytes of pixel (10, 10).
  std::array<int, 3> draw(const std::function<void()>& paint) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    if (srgb_) glEnable(GL_FRAMEBUFFER_SRGB);
    glViewport(0, 0, 64, 64);
    glDisable(GL_SCISSOR_TEST);
    paint();
    uint8_t px[4] = {};
    glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return {px[0], px[1], px[2]};
  }
  bool reports_srgb() {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    if (srgb_) glEnable(GL_FRAMEBUFFER_SRGB);
    const bool is = target_is_srgb();
    glDisable(GL_FRAMEBUFFER_SRGB);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return is;
  }

 private:
  bool srgb_;
  GLuint tex_ = 0, fbo_ = 0;
};

TEST(RendererGui, SrgbTargetsStoreTheVideoAndScreenValuesUnchanged) {
  RenderWindow win;
  OffscreenTarget srgb(true), plain(false);
  EXPECT_TRUE(srgb.reports_srgb());
  EXPECT_FALSE(plain.reports_srgb());
  EXPECT_FALSE(target_is_srgb());  // the window itself

  // Full-range mid grey: Y' 128 is written as about 0.214 and encoded back to 128.
  auto grey = std::make_shared<media::DisplayFrame>();
  grey->y = media::Plane(std::vector<uint8_t>(16, 128), 4, 4);
  grey->cb = media::Plane(std::vector<uint8_t>(4, 128), 2, 2);
  grey->cr = grey->cb;
  grey->width = grey->height = 4;
  grey->full_range = true;
  grey->generation = 1;
  auto video_on = [&](OffscreenTarget& target, bool srgb_renderer) {
    auto res = install_video_renderer(srgb_renderer);
    return target.draw([&] {
      video_prepare(*res, {grey, {}});
      video_paint(*res);
    });
  };
  for (int c : video_on(srgb, true)) EXPECT_NEAR(c, 128, 1);
  for (int c : video_on(plain, false)) EXPECT_NEAR(c, 128, 1);
  for (int c : video_on(srgb, false)) EXPECT_GT(c, 170);  // without linearising: far too bright

  // The VNC screen: an sRGB texture on an sRGB target keeps the framebuffer's bytes.
  auto shared = vnc_state(64, 64);
  {
    auto fb_handle = shared->lock()->framebuffer;
    fb_handle->lock()->fill_rect(0, 0, 64, 64, 0x00204080);
  }
  auto res = install_vnc_renderer(true, nullptr, unhurried());
  EXPECT_EQ(res->texture_format(), GLenum(GL_SRGB8_ALPHA8));
  const auto px = srgb.draw([&] {
    vnc_prepare(*res, {shared, {0, 0, 1, 1}});
    vnc_paint(*res);
  });
  EXPECT_NEAR(px[0], 0x20, 1);
  EXPECT_NEAR(px[1], 0x40, 1);
  EXPECT_NEAR(px[2], 0x80, 1);
}

}  // namespace
}  // namespace vt::app
