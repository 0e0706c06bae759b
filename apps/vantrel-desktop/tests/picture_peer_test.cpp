// PNG files written and read by ImageMagick, in every colour type and depth
// it can be made to write, against our decoder and encoder.
#include <gtest/gtest.h>

#include <fstream>

#include "headless/picture.h"
#include "support/vantrel_process.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

constexpr uint32_t kW = 5;
constexpr uint32_t kH = 3;

enum class Alpha { Opaque, Binary, Varied };

// 16-bit RGBA samples: gray or coloured, `levels` distinct values that the
// target depth can hold, alpha as asked. 16-bit targets get a low byte that
// differs from the high one, so keeping the high byte is visible.
std::vector<uint16_t> source(bool gray, int levels, Alpha alpha, bool sixteen) {
  std::vector<uint16_t> s;
  for (uint32_t i = 0; i < kW * kH; ++i) {
    int v = levels == 2 ? (i % 2) * 255 : (static_cast<int>(i % levels) * 255) / (levels - 1);
    int rgb[3] = {v, gray ? v : (v * 3) % 256, gray ? v : (v * 7) % 256};
    int a = alpha == Alpha::Opaque ? 255 : alpha == Alpha::Binary ? (i % 3 == 0 ? 0 : 255) : static_cast<int>((i * 37) % 256);
    // One transparent colour (black, which no opaque pixel has) can stand
    // in a transparency chunk.
    if (a == 0 && alpha == Alpha::Binary) rgb[0] = rgb[1] = rgb[2] = 0;
    for (int c : rgb) s.push_back(static_cast<uint16_t>(c << 8 | (sixteen ? 0xC3 : c)));
    s.push_back(static_cast<uint16_t>(a << 8 | a));
  }
  return s;
}

void write_raw(const std::filesystem::path& path, const std::vector<uint16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  for (uint16_t v : samples) out << static_cast<char>(v >> 8) << static_cast<char>(v & 0xFF);
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PngWithImageMagick, DecodesEveryColourTypeAndDepth) {
  struct Case {
    int colour_type;
    int depth;
    bool gray;
    int levels;
    Alpha alpha;
    bool transparency_chunk;
    std::vector<std::string> options;  // beyond -define png:color-type/bit-depth
  };
  const Case cases[] = {
      {0, 1, true, 2, Alpha::Opaque, false, {}},     {0, 2, true, 4, Alpha::Opaque, false, {}},
      {0, 4, true, 16, Alpha::Opaque, false, {}},    {0, 8, true, 15, Alpha::Opaque, false, {}},
      {0, 16, true, 15, Alpha::Opaque, false, {}},   {0, 8, true, 15, Alpha::Binary, true, {}},
      {2, 8, false, 15, Alpha::Opaque, false, {}},   {2, 16, false, 15, Alpha::Opaque, false, {}},
      {2, 8, false, 15, Alpha::Binary, true, {}},    {3, 4, false, 15, Alpha::Opaque, false, {}},
      {3, 8, false, 15, Alpha::Binary, true, {"PNG8"}}, {4, 8, true, 15, Alpha::Varied, false, {}},
      {4, 16, true, 15, Alpha::Varied, false, {}},   {6, 8, false, 15, Alpha::Varied, false, {}},
      {6, 16, false, 15, Alpha::Varied, false, {}},
  };
  vt::testing::TempDir dir;
  for (const auto& c : cases) {
    std::string what = "type " + std::to_string(c.colour_type) + " depth " + std::to_string(c.depth);
    auto samples = source(c.gray, c.levels, c.alpha, c.depth == 16);
    write_raw(dir.path() / "in.raw", samples);
    auto png = dir.path() / "im.png";
    std::vector<std::string> args{"-size", std::to_string(kW) + "x" + std::to_string(kH), "-depth", "16",
                                  "-endian", "MSB", "rgba:" + (dir.path() / "in.raw").string()};
    if (c.options.empty()) {
      args.insert(args.end(), {"-define", "png:color-type=" + std::to_string(c.colour_type), "-define",
                               "png:bit-depth=" + std::to_string(c.depth), png.string()});
    } else {
      args.push_back("PNG8:" + png.string());
    }
    auto made = testing::run_process("convert", args);
    ASSERT_EQ(made.exit_code, 0) << what << ": " << made.err;
    auto bytes = read_bytes(png);
    ASSERT_GT(bytes.size(), 33u);
    // ImageMagick wrote what this case is about.
    EXPECT_EQ(bytes[24], c.depth) << what;
    EXPECT_EQ(bytes[25], c.colour_type) << what;
    bool has_trns = std::string(bytes.begin(), bytes.end()).find("tRNS") != std::string::npos;
    EXPECT_EQ(has_trns, c.transparency_chunk) << what;

    auto picture = load_png_file(png);
    ASSERT_TRUE(picture.has_value()) << what << ": " << picture.error();
    ASSERT_EQ(picture->width, kW);
    ASSERT_EQ(picture->height, kH);
    std::vector<uint8_t> expected;
    for (uint16_t v : samples) expected.push_back(static_cast<uint8_t>(v >> 8));
    // The colour under a fully transparent pixel is the writer's choice.
    for (std::size_t i = 0; i < expected.size(); i += 4) {
      if (expected[i + 3] == 0) std::copy_n(picture->pixels.begin() + i, 3, expected.begin() + i);
    }
    EXPECT_EQ(picture->pixels, expected) << what;
  }
}

TEST(PngWithImageMagick, ReadsWhatWeWrite) {
  vt::testing::TempDir dir;
  RgbaPicture picture{{}, 13, 7};
  for (uint32_t i = 0; i < 13 * 7 * 4; ++i) picture.pixels.push_back(static_cast<uint8_t>(i * 29 + i / 7));
  auto path = dir.path() / "ours.png";
  ASSERT_TRUE(save_png_file(picture, path).has_value());
  auto raw = dir.path() / "back.rgba";
  auto r = testing::run_process("convert", {path.string(), "-depth", "8", "rgba:" + raw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_bytes(raw), picture.pixels);
}

}  // namespace
}  // namespace vt::app
