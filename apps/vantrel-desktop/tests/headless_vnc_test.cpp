/*
 * Checks the headless VNC helpers, each called directly. It covers the generated test pattern's
 * tiles and small-picture values, and a deadline helper that clamps to the clock's maximum. It
 * also covers the quoting that escapes control and bidirectional characters in server text, and
 * the default picture path under the temporary folder.
 */
#include "headless/headless_vnc.h"

#include <gtest/gtest.h>

#include "vt/testing/env.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

// Reads the four RGBA bytes of pixel (x, y) in a row-major picture; for example, (1, 2) in a
// 4-wide picture starts at byte (2 * 4 + 1) * 4 = 36. Callers keep x and y inside the picture.
std::array<uint8_t, 4> at(const RgbaPicture& p, uint64_t x, uint64_t y) {
  const uint8_t* q = p.pixels.data() + (y * p.width + x) * 4;
  return {q[0], q[1], q[2], q[3]};
}

TEST(VncTestPattern, TilesAndGradients) {
  auto p = vnc_test_pattern(48, 4);
  // In a 48-wide picture, x 0 to 23 share one colour and x 24 to 47 the next, so tiles are 24
  // pixels wide.
  for (uint64_t y : {0, 1}) {
    EXPECT_EQ(at(p, 0, y), (std::array<uint8_t, 4>{0xE8, 0x3A, 0x3A, 255}));
    EXPECT_EQ(at(p, 23, y), (std::array<uint8_t, 4>{0xE8, 0x3A, 0x3A, 255}));
    EXPECT_EQ(at(p, 24, y), (std::array<uint8_t, 4>{0x3A, 0xE8, 0x5A, 255}));
    EXPECT_EQ(at(p, 47, y), (std::array<uint8_t, 4>{0x3A, 0xE8, 0x5A, 255}));
  }
  EXPECT_EQ(at(vnc_test_pattern(4, 4), 1, 2), (std::array<uint8_t, 4>{4, 8, 3, 255}));
  auto big = vnc_test_pattern(128, 128);
  EXPECT_EQ(at(big, 64, 64), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  // Second tile row: colour (x / 24 + 7) mod 6 = 1 at x = 0.
  EXPECT_EQ(at(big, 0, 24), (std::array<uint8_t, 4>{0x3A, 0xE8, 0x5A, 255}));
  // A zero width yields no pixel bytes at all, even with a nonzero height.
  EXPECT_EQ(vnc_test_pattern(0, 5).pixels.size(), 0u);
}

// Small counts add exactly. UINT64_MAX and 2^62 seconds both fit in the argument but not in the
// clock's signed tick count, so they must give time_point::max() rather than a wrapped time.
TEST(HeadlessVnc, DeadlineSaturatesInsteadOfOverflowing) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, 10), now + std::chrono::seconds(10));
  EXPECT_EQ(deadline_after(now, 0), now);
  EXPECT_EQ(deadline_after(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(deadline_after(now, uint64_t{1} << 62), std::chrono::steady_clock::time_point::max());
}

TEST(HeadlessVnc, QuotedTexts) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\r\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\"");
  // Printable non-ASCII letters pass through unchanged.
  EXPECT_EQ(debug_quoted("caffè"), "\"caffè\"");
  // C1 controls (CSI, OSC, NEL) and bidirectional overrides from a server never reach the terminal raw.
  EXPECT_EQ(debug_quoted("\xC2\x9B" "2J\xC2\x9D" "0;t\xC2\x85\u202e"), "\"\\u{9b}2J\\u{9d}0;t\\u{85}\\u{202e}\"");
  // Unlike debug_quoted, this adds no surrounding quotes and leaves a backslash as it is, while
  // still escaping newlines and C1 controls.
  EXPECT_EQ(outside_text("a\xC2\x9B" "b\nc\\"), "a\\u{9b}b\\nc\\");
  EXPECT_EQ(credential_kind_name(rfb::CredentialKind::UsernameAndPassword), "UsernameAndPassword");
}

// The temporary folder: TMPDIR on Linux, TMP on Windows.
TEST(HeadlessVnc, DefaultPictureHonoursTheTemporaryFolder) {
  vt::testing::TempDir dir;
  // Points the temporary-folder variable at a fresh directory so the expected picture path is
  // known.
  vt::testing::EnvGuard env(vt::testing::kTempFolderVariable, dir.path().string());
  EXPECT_EQ(default_vnc_picture_path(), dir.path() / "vantrel-vnc.png");
}

}  // namespace
}  // namespace vt::app
