/*
 * Implements the finish both headless runs share. save writes the picture to the requested path,
 * or to the default path with the stricter target. compare scores the picture against a reference
 * under within_tolerance and records the result. finish prints the collected failures, if any, and
 * maps them to exit code 1, or 0 without failures.
 */
#include "headless/run_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

namespace vt::app {

bool within_tolerance(const PictureDifference& d, double min_psnr) {
  // Identical pictures pass whatever the PSNR. For example, PSNR 38 dB with a limit of 30 and a
  // mean difference of 2.5 passes, while a mean difference of 7 fails however high the PSNR.
  return d.max == 0 || (d.psnr >= min_psnr && d.mean <= kMaxMeanDifference);
}

std::expected<std::filesystem::path, std::string> temp_picture_path(std::string_view name) {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // The system's error message becomes the reason the default path is unavailable.
  if (ec) return std::unexpected(ec.message());
  return folder / name;
}

std::optional<std::filesystem::path> RunReport::save(
    const RgbaPicture& picture, const std::optional<std::filesystem::path>& save,
    const std::expected<std::filesystem::path, std::string>& default_path, std::string_view failure_prefix) {
  std::expected<void, std::string> saved;
  std::filesystem::path path;
  if (save) {
    path = *save;
    // A path the user named may be any target; the default path in the shared temporary folder
    // must be a regular file of this user's own.
    saved = save_png_file(picture, path, SaveTarget::Any);
  } else if (default_path) {
    path = *default_path;
    saved = save_png_file(picture, path, SaveTarget::OwnRegularFile);
  } else {
    // When no path was named and the default path is unknown, that reason becomes the failure.
    saved = std::unexpected(default_path.error());
  }
  if (!saved) {
    fail(fmt::format("{}{}", failure_prefix, saved.error()));
    return std::nullopt;
  }
  return path;
}

void RunReport::compare(const RgbaPicture& picture, const RgbaPicture& reference, double min_psnr,
                        std::string_view heading, std::string_view pass_word, std::string failure) {
  const PictureDifference d = compare_pictures(picture, reference);
  const bool pass = within_tolerance(d, min_psnr);
  print(fmt::format("{}: PSNR {:.1f} dB, mean difference {:.2f}, max {} \u2192 {}", heading, d.psnr, d.mean,
                    static_cast<unsigned>(d.max), pass ? pass_word : "OUT OF TOLERANCE"));
  // Each call overwrites the result, so the last comparison is the one reported.
  image_result_ = pass ? "match" : "differs";
  if (!pass) fail(std::move(failure));
}

int RunReport::finish() const {
  if (failures_.empty()) return 0;
  // Failures are joined in the order they were recorded.
  print(fmt::format("FAILED: {}", fmt::join(failures_, "; ")));
  return 1;
}

}  // namespace vt::app
