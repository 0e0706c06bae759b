// The finish both headless runs share: one tolerance rule for the picture,
// the save that reports its failure in the run's words, and the closing line.
#include "headless/run_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

// An infinite value doubles as the PSNR of identical pictures and as a bound only identical
// pictures can meet.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The difference fields are mean, PSNR and max, in that order. The cases show identical pictures
// pass under any bound, NaN and infinity included, while a picture that differs fails under
// either. A mean of 6.0 with PSNR 30.0 still passes; 6.1 or 29.9 fails.
TEST(RunReport, OneToleranceRule) {
  struct Case {
    const char* what;
    PictureDifference d;
    double min_psnr;
    bool pass;
  };
  const Case cases[] = {
      {"identical", {0.0, kInf, 0}, 30.0, true},
      {"identical, whatever the bound", {0.0, kInf, 0}, kNaN, true},
      {"identical, an endless bound", {0.0, kInf, 0}, kInf, true},
      {"close", {5.9, 35.0, 40}, 30.0, true},
      {"at both bounds", {6.0, 30.0, 90}, 30.0, true},
      {"mean too large", {6.1, 35.0, 40}, 30.0, false},
      {"PSNR too low", {1.0, 29.9, 200}, 30.0, false},
      {"different, an endless bound", {0.1, 60.0, 1}, kInf, false},
      {"different, no bound", {0.1, 60.0, 1}, kNaN, false},
  };
  for (const Case& c : cases) EXPECT_EQ(within_tolerance(c.d, c.min_psnr), c.pass) << c.what;
}

TEST(RunReport, FailuresInOrderAndTheClosingLine) {
  std::vector<std::string> lines;
  const RunReport::Printer print = [&lines](std::string_view line) { lines.emplace_back(line); };
  {
    // A report with no failures and no comparison prints nothing and finishes with 0.
    RunReport clean(print);
    EXPECT_EQ(clean.image_result(), "not compared");
    EXPECT_EQ(clean.finish(), 0);
    EXPECT_TRUE(lines.empty());
  }
  vt::testing::TempDir dir;
  const RgbaPicture picture{std::vector<uint8_t>(4 * 4 * 4, 200), 4, 4};
  // Failures given at construction come first in the closing line, before those added later.
  RunReport report(print, {"the session closed early (gone)"});
  // A save that cannot happen is a failure in the run's words; one that can
  // gives the path it wrote.
  EXPECT_FALSE(report.save(picture, dir.path() / "missing" / "x.png", std::filesystem::path{}, "can't save: "));
  EXPECT_FALSE(report.save(picture, std::nullopt, std::unexpected(std::string("no temporary folder")),
                           "can't save the frame: "));
  EXPECT_EQ(report.save(picture, std::nullopt, dir.path() / "own.png", "can't save: "), dir.path() / "own.png");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "own.png"));
  RgbaPicture other = picture;
  // One byte drops from 200 to 0, which gives the max of 200 checked below.
  other.pixels[0] = 0;
  report.compare(picture, picture, 30.0, "Compared", "match", "the picture differs");
  EXPECT_EQ(report.image_result(), "match");
  // An infinite bound makes any difference fail: "it differs" joins the failures and the result
  // reads "differs", not the pass label.
  report.compare(picture, other, kInf, "Compared with ref.png (4\u00d74)", "within tolerance", "it differs");
  EXPECT_EQ(report.image_result(), "differs");
  // Any failure makes finish return 1 and print one FAILED line that joins the failures with "; "
  // in the order they came.
  EXPECT_EQ(report.finish(), 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Compared: PSNR inf dB, mean difference 0.00, max 0 \u2192 match");
  EXPECT_TRUE(lines[1].starts_with("Compared with ref.png (4\u00d74): PSNR ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(", max 200 \u2192 OUT OF TOLERANCE")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("FAILED: the session closed early (gone); can't save: ")) << lines[2];
  EXPECT_TRUE(lines[2].find("; can't save the frame: no temporary folder; it differs") != std::string::npos)
      << lines[2];
}

}  // namespace
}  // namespace vt::app
