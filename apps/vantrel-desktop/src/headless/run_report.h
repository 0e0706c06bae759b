#pragma once
// The finish both headless runs share: the received picture saved and
// compared with a reference under one tolerance rule, the failures collected
// in the order they happened, and the closing "FAILED: " line with the exit
// code. Each run prints its own lines (what was saved, the summary) through
// the same printer.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headless/picture.h"

namespace vt::app {

// A picture matches its reference when it is identical, or when the PSNR is
// at least `min_psnr` and the mean difference at most 6.
inline constexpr double kMaxMeanDifference = 6.0;
bool within_tolerance(const PictureDifference& difference, double min_psnr);

// `name` in the temporary folder, or why that folder is not known.
std::expected<std::filesystem::path, std::string> temp_picture_path(std::string_view name);

class RunReport {
 public:
  using Printer = std::function<void(std::string_view line)>;
  // `failures`: those the run met before its finish, in order.
  explicit RunReport(Printer print, std::vector<std::string> failures = {})
      : print_(std::move(print)), failures_(std::move(failures)) {}

  void print(std::string_view line) const { print_(line); }
  void fail(std::string failure) { failures_.push_back(std::move(failure)); }
  bool failed() const { return !failures_.empty(); }
  // "match", "differs", or "not compared" before a comparison.
  const std::string& image_result() const { return image_result_; }

  // Saves the picture to `save` as asked, else to `default_path` (a name of
  // our own in the shared temporary folder, never written through a link or
  // into another user's file). Gives the path written; a failure is added as
  // `failure_prefix` and the error text.
  std::optional<std::filesystem::path> save(const RgbaPicture& picture,
                                            const std::optional<std::filesystem::path>& save,
                                            const std::expected<std::filesystem::path, std::string>& default_path,
                                            std::string_view failure_prefix);

  // Compares the picture with the reference (resampled to its size), prints
  // "{heading}: PSNR … dB, mean difference …, max … → {pass_word or OUT OF
  // TOLERANCE}" and sets the image result; a picture out of tolerance adds
  // `failure`.
  void compare(const RgbaPicture& picture, const RgbaPicture& reference, double min_psnr, std::string_view heading,
               std::string_view pass_word, std::string failure);

  // The closing line: "FAILED: " with the failures joined by "; ", then 1;
  // without failures nothing, and 0.
  int finish() const;

 private:
  Printer print_;
  std::vector<std::string> failures_;
  std::string image_result_ = "not compared";
};

}  // namespace vt::app
