/*
 * Checks the PNG encoder and decoder and the picture comparison against exact bytes and numbers.
 * Random pictures make a round trip through save, load and in-memory encoding; hand-built files
 * cover each colour type and depth; tailored headers and chunks probe the size limits in
 * PngLimits. Further cases cover error messages for missing, corrupt, truncated, oversized and
 * non-regular files, save failures, and the OwnRegularFile target's refusals. The last tests check
 * compare_pictures and resample_bilinear against worked values. Each test that touches disk works
 * in its own TempDir.
 */
#include "headless/picture.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <fstream>
#include <random>

#include "support/png_builder.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

using testing::build_png;

// Seeding keeps each size's contents repeatable; every byte, alpha included, comes from the low 8
// bits of a draw, so pixels are usually not opaque.
RgbaPicture random_picture(uint64_t w, uint64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  RgbaPicture p{std::vector<uint8_t>(w * h * 4), w, h};
  for (auto& b : p.pixels) b = static_cast<uint8_t>(rng());
  return p;
}

// Repeats one RGBA value w*h times; a zero width or height gives no pixels.
RgbaPicture uniform(uint64_t w, uint64_t h, std::array<uint8_t, 4> rgba) {
  RgbaPicture p{{}, w, h};
  for (uint64_t i = 0; i < w * h; ++i) p.pixels.insert(p.pixels.end(), rgba.begin(), rgba.end());
  return p;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Png, SaveThenLoadGivesBackTheSamePicture) {
  vt::testing::TempDir dir;
  // The seed w*1000+h gives each size different contents.
  for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1, 1}, {7, 3}, {257, 31}}) {
    auto picture = random_picture(w, h, static_cast<uint32_t>(w * 1000 + h));
    auto path = dir.path() / "round.png";
    ASSERT_TRUE(save_png_file(picture, path).has_value());
    auto back = load_png_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, picture);
    // The bytes written to disk must equal the in-memory encoding byte for byte.
    auto bytes = encode_png_rgba(picture);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_file(path));
  }
}

// Hand-made files for the conversions that an encoder rarely writes.
TEST(Png, DecodesEveryKindToRgba8) {
  struct Case {
    const char* what;
    std::vector<uint8_t> png;
    std::vector<uint8_t> rgba;
  };
  // Each case starts with filter byte 0. For 1-bit gray, 0b1010'0000 gives samples 1,0,1 (white,
  // black, white) and the low five bits are row padding. For 2-bit gray, 0b0111'0000 gives samples
  // 1 and 3, scaled by 85 to 85 and 255. In the palette case, tRNS lists only index 0, so index 1
  // stays at alpha 255.
  const std::vector<Case> cases = {
      {"1-bit gray", build_png(3, 1, 1, 0, {0, 0b1010'0000}), {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"2-bit gray", build_png(2, 1, 2, 0, {0, 0b0111'0000}), {85, 85, 85, 255, 255, 255, 255, 255}},
      {"8-bit gray with a transparent value", build_png(2, 1, 8, 0, {0, 7, 9}, {{"tRNS", {0, 7}}}),
       {7, 7, 7, 0, 9, 9, 9, 255}},
      {"RGB with a transparent colour", build_png(2, 1, 8, 2, {0, 1, 2, 3, 4, 5, 6}, {{"tRNS", {0, 1, 0, 2, 0, 3}}}),
       {1, 2, 3, 0, 4, 5, 6, 255}},
      {"palette with transparency", build_png(2, 1, 8, 3, {0, 1, 0}, {{"PLTE", {10, 20, 30, 40, 50, 60}}, {"tRNS", {128}}}),
       {40, 50, 60, 255, 10, 20, 30, 128}},
      {"4-bit palette without transparency", build_png(2, 1, 4, 3, {0, 0x10}, {{"PLTE", {10, 20, 30, 40, 50, 60}}}),
       {40, 50, 60, 255, 10, 20, 30, 255}},
      {"16-bit RGBA keeps the high bytes", build_png(1, 1, 16, 6, {0, 0xAB, 0xCD, 0x12, 0xFF, 0x00, 0x80, 0x7F, 0xFF}),
       {0xAB, 0x12, 0x00, 0x7F}},
      {"16-bit gray with alpha", build_png(1, 1, 16, 4, {0, 0x34, 0xFF, 0x56, 0x01}), {0x34, 0x34, 0x34, 0x56}},
  };
  for (const auto& c : cases) {
    auto picture = decode_png_rgba(c.png);
    ASSERT_TRUE(picture.has_value()) << c.what << ": " << picture.error();
    EXPECT_EQ(picture->pixels, c.rgba) << c.what;
  }
}

TEST(Png, RefusesPicturesOverTheLimitsWithoutAllocatingThem) {
  using testing::add_chunk;
  using testing::ihdr;
  // IDAT holds only a two-byte zlib header, so any file that passes the size check still fails
  // later for lack of data.
  auto header_only = [](uint32_t w, uint32_t h, uint8_t depth, uint8_t type) {
    auto png = testing::png_signature();
    add_chunk(png, "IHDR", ihdr(w, h, depth, type));
    add_chunk(png, "IDAT", {0x78, 0x01});
    return png;
  };
  // 4097x4096 is the smallest step past 64 MiB of 8-bit RGBA (4096*4096*4). The output is RGBA8,
  // so depth 16 does not raise the count. The 0x7fffffff sides must be refused rather than wrap
  // when multiplied.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{16385, 1}, {1, 16385}, {16384, 16384}, {4097, 4096}, {0x7fffffff, 0x7fffffff}}) {
    auto r = decode_png_rgba(header_only(w, h, 16, 6));
    ASSERT_FALSE(r.has_value()) << w << "x" << h;
    EXPECT_TRUE(r.error().starts_with("PNG too large")) << r.error();
  }
  // Exactly 64 MiB decoded is allowed (the header is read; the data is short).
  auto at_limit = decode_png_rgba(header_only(4096, 4096, 8, 6));
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_FALSE(at_limit.error().starts_with("PNG too large")) << at_limit.error();

  // A chunk declaring more than the chunk limit, and ancillary chunks past the
  // cache limit, are refused with the decoder's error.
  PngLimits small;
  // Both limits are lowered to 1000 so that small chunks can cross them.
  small.max_chunk_bytes = 1000;
  small.max_cached_chunk_bytes = 1000;
  // A tEXt payload: keyword "k", its null separator, then 'a' up to length bytes.
  auto text = [](std::size_t length) {
    std::vector<uint8_t> data{'k', 0};
    data.resize(length, 'a');
    return data;
  };
  auto big_text = build_png(1, 1, 8, 0, {0, 0}, {{"tEXt", text(1500)}});
  // 1500 bytes exceeds max_chunk_bytes; the default limits accept the same file.
  EXPECT_FALSE(decode_png_rgba(big_text, small).has_value());
  EXPECT_TRUE(decode_png_rgba(big_text).has_value());
  // Each 600-byte chunk fits under the chunk limit, but together they pass the 1000-byte cache
  // limit.
  auto many_texts = build_png(1, 1, 8, 0, {0, 0}, {{"tEXt", text(600)}, {"tEXt", text(600)}});
  EXPECT_FALSE(decode_png_rgba(many_texts, small).has_value());
}

TEST(Png, CorruptAndTruncatedFilesGiveErrors) {
  auto good = *encode_png_rgba(random_picture(9, 5, 3));
  ASSERT_TRUE(decode_png_rgba(good).has_value());
  // Every prefix must fail, except those that drop no more than the last 16 bytes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto r = decode_png_rgba(std::span<const uint8_t>(good.data(), cut));
    // Once the picture data is whole, what follows it may be missing.
    EXPECT_FALSE(r.has_value() && cut < good.size() - 16) << cut;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // Offset 0 lies in the signature. Offsets 12, 20 and 29 fall in IHDR's type, data and CRC (8 + 4
  // + 4 + 13 = 29). The last offset lands near the end of the data.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, std::size_t{20}, std::size_t{29}, std::size_t{40},
                         good.size() - 20}) {
    auto bad = good;
    bad[at] ^= 0x40;
    EXPECT_FALSE(decode_png_rgba(bad).has_value()) << at;
  }
  auto not_png = decode_png_rgba(std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0});
  ASSERT_FALSE(not_png.has_value());

  vt::testing::TempDir dir;
  auto missing = load_png_file(dir.path() / "missing.png");
  ASSERT_FALSE(missing.has_value());
  // Open failures read "path: " followed by the system's error text.
  EXPECT_EQ(missing.error(), (dir.path() / "missing.png").string() + ": No such file or directory");
  std::ofstream(dir.path() / "text.png") << "hello";
  auto text = load_png_file(dir.path() / "text.png");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with((dir.path() / "text.png").string() + ": ")) << text.error();
  // "hello" is 5 bytes, so the file-size check fails before any parsing.
  PngLimits tiny;
  tiny.max_file_bytes = 4;
  EXPECT_EQ(load_png_file(dir.path() / "text.png", tiny).error(),
            (dir.path() / "text.png").string() + ": file too large for a picture");
#ifndef _WIN32
  // No regular file: a device that never ends and a FIFO without a writer are
  // refused at once, never read.
  EXPECT_EQ(load_png_file("/dev/zero").error(), "/dev/zero: is not a regular file");
  // Opening a FIFO with no writer would block, so it must be refused before any read.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
  EXPECT_EQ(load_png_file(dir.path() / "fifo.png").error(), (dir.path() / "fifo.png").string() + ": is not a regular file");
#endif
}

TEST(Png, SavingReportsEveryFailure) {
  auto picture = random_picture(4, 4, 1);
#ifndef _WIN32
  // The picture fits in the write buffer: only the final flush can fail.
  auto full = save_png_file(picture, "/dev/full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "/dev/full: No space left on device");
#endif
  vt::testing::TempDir dir;
  // The parent directory is missing, so the open fails and names the file.
  auto nowhere = save_png_file(picture, dir.path() / "no" / "such.png");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(nowhere.error().ends_with("such.png: No such file or directory")) << nowhere.error();
  // A 0x0 picture and a 1x1 picture holding 3 of its 4 bytes are both refused.
  EXPECT_FALSE(save_png_file(RgbaPicture{{}, 0, 0}, dir.path() / "empty.png").has_value());
  EXPECT_FALSE(save_png_file(RgbaPicture{{1, 2, 3}, 1, 1}, dir.path() / "short.png").has_value());
}

TEST(Png, SavingToASharedNameNeverFollowsLinksOrTakesOtherUsersFiles) {
  vt::testing::TempDir dir;
  auto picture = random_picture(3, 3, 2);
  auto link = dir.path() / "vantrel-vnc.png";
#ifndef _WIN32
  // Windows users make no symbolic links without a privilege.
  auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, link);
  // OwnRegularFile must not write through a symbolic link; the link's target keeps its contents.
  auto r = save_png_file(picture, link, SaveTarget::OwnRegularFile);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().ends_with("is a symbolic link: not written")) << r.error();
  EXPECT_EQ(read_file(victim), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  // A dangling link is not followed either (it would create the target).
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir.path() / "made", link);
  EXPECT_FALSE(save_png_file(picture, link, SaveTarget::OwnRegularFile).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));
  std::filesystem::remove(link);
#endif

  // A directory carrying the file's name is refused as well.
  std::filesystem::create_directory(dir.path() / "dir.png");
  EXPECT_FALSE(save_png_file(picture, dir.path() / "dir.png", SaveTarget::OwnRegularFile).has_value());

  // Our own older file is replaced.
  std::ofstream(link) << std::string(5000, 'x');
  // The old file is 5000 bytes; loading back the exact picture shows that nothing is left over
  // from it.
  ASSERT_TRUE(save_png_file(picture, link, SaveTarget::OwnRegularFile).has_value());
  EXPECT_EQ(*load_png_file(link), picture);

#ifndef _WIN32
  // Only root can hand a file to uid 65534, so this part runs only as root.
  if (::geteuid() == 0) {
    auto others = dir.path() / "others.png";
    std::ofstream(others) << "theirs";
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    auto refused = save_png_file(picture, others, SaveTarget::OwnRegularFile);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().ends_with("belongs to another user: not written")) << refused.error();
    // Six bytes: "theirs" is untouched.
    EXPECT_EQ(read_file(others).size(), 6u);
  }
#endif
}

TEST(Compare, SameSizePictures) {
  auto a = random_picture(16, 9, 5);
  auto same = compare_pictures(a, a);
  // Identical pictures give an infinite PSNR.
  EXPECT_EQ(same.mean, 0);
  EXPECT_EQ(same.max, 0);
  EXPECT_TRUE(std::isinf(same.psnr));
  auto b = a;
  // Flipping every alpha byte leaves max at 0, so alpha is not compared.
  for (std::size_t i = 3; i < b.pixels.size(); i += 4) b.pixels[i] ^= 0xFF;  // alpha only
  auto alpha = compare_pictures(a, b);
  EXPECT_EQ(alpha.max, 0);
  EXPECT_TRUE(std::isinf(alpha.psnr));
  auto black = uniform(2, 1, {0, 0, 0, 255});
  auto grey = uniform(2, 1, {10, 10, 10, 255});
  auto d = compare_pictures(black, grey);
  EXPECT_EQ(d.mean, 10);
  EXPECT_EQ(d.max, 10);
  // A difference of 10 on every channel gives MSE 100 and PSNR 10*log10(255²/100), about 28.1.
  EXPECT_NEAR(d.psnr, 10 * std::log10(65025.0 / 100), 1e-9);
}

TEST(Compare, ResamplesTheReferenceBilinearlyWithCentreSampling) {
  // 1×1 stretched to a uniform 4×4.
  auto one = uniform(1, 1, {200, 100, 50, 25});
  EXPECT_EQ(resample_bilinear(one, 4, 4), uniform(4, 4, {200, 100, 50, 25}));
  // The 1x1 reference is stretched to the received 4x4. The alpha values 0 and 25 differ, yet max
  // stays 0.
  EXPECT_EQ(compare_pictures(uniform(4, 4, {200, 100, 50, 0}), one).max, 0);

  // Twice the size: each output sample is the rounded mean of its 2×2 block.
  auto big = random_picture(8, 6, 9);
  auto half = resample_bilinear(big, 4, 3);
  for (uint64_t y = 0; y < 3; ++y) {
    for (uint64_t x = 0; x < 4; ++x) {
      for (int c = 0; c < 4; ++c) {
        auto at = [&](uint64_t sx, uint64_t sy) { return big.pixels[(sy * 8 + sx) * 4 + c]; };
        double mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) / 4.0;
        EXPECT_NEAR(half.pixels[(y * 4 + x) * 4 + c], std::round(mean), 0.0) << x << "," << y << "," << c;
      }
    }
  }

  // Three to two columns: weights 0.75/0.25 and 0.25/0.75; halves round away from zero.
  RgbaPicture three{{0, 0, 0, 0, 100, 1, 0, 0, 200, 0, 1, 0}, 3, 1};
  auto two = resample_bilinear(three, 2, 1);
  EXPECT_EQ(two.pixels, (std::vector<uint8_t>{25, 0, 0, 0, 175, 0, 1, 0}));  // 0.25 -> 0, 0.75 -> 1
  RgbaPicture pair{{0, 1, 3, 254, 1, 2, 4, 255}, 2, 1};
  // One output from two columns averages them: 0.5, 1.5, 3.5 and 254.5 round up to 1, 2, 4 and
  // 255.
  EXPECT_EQ(resample_bilinear(pair, 1, 1).pixels, (std::vector<uint8_t>{1, 2, 4, 255}));  // x.5 rounds up

  // The comparison happens at the received size whichever is larger.
  auto small = random_picture(5, 5, 4);
  // The 8x6 reference is shrunk to the received 5x5, and random contents leave some difference.
  auto d = compare_pictures(small, big);
  EXPECT_GE(d.max, 1);
  // Resampling to the same size returns the picture unchanged.
  EXPECT_EQ(compare_pictures(big, resample_bilinear(big, 8, 6)).max, 0);
  // An empty reference is black; nothing breaks.
  EXPECT_EQ(compare_pictures(uniform(2, 2, {0, 0, 0, 255}), RgbaPicture{}).max, 0);
}

}  // namespace
}  // namespace vt::app
