#pragma once
// PNG files and bytes to and from 8-bit RGBA pictures, over libspng. Pictures
// come from outside (files, cursor images, clipboard pictures from the
// network and from other programs), so decoding runs under explicit limits
// and reports a clear error above them instead of allocating without bound.
// Pure functions, callable from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vt::png {

// 4 bytes a pixel, R, G, B, A; rows top to bottom without gaps.
struct RgbaPicture {
  std::vector<uint8_t> pixels;
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const RgbaPicture&) const = default;
};

struct PngLimits {
  uint32_t max_width = 16384;
  uint32_t max_height = 16384;
  std::size_t max_decoded_bytes = std::size_t{64} << 20;  // of the RGBA result
  std::size_t max_chunk_bytes = std::size_t{64} << 20;    // any one chunk
  std::size_t max_cached_chunk_bytes = std::size_t{8} << 20;  // ancillary chunks kept while decoding
  std::size_t max_file_bytes = std::size_t{128} << 20;    // a file read by load_png_file
};

std::expected<RgbaPicture, std::string> decode_png_rgba(std::span<const uint8_t> bytes, const PngLimits& limits = {});

// Errors read "{path}: {reason}".
std::expected<RgbaPicture, std::string> load_png_file(const std::filesystem::path& path,
                                                      const PngLimits& limits = {});

// How save_png_file treats what is already at the path.
enum class SaveTarget {
  // Create or truncate whatever the path names.
  Any,
  // For a fixed name in a shared folder: never follow a symbolic link at the
  // path and never write into a file that another user owns or that is not a
  // regular file.
  OwnRegularFile,
};

// Writes the picture as an RGBA PNG. Every failure is reported, those of the
// final flush and close included; a failed write may leave a partial file.
std::expected<void, std::string> save_png_file(const RgbaPicture& picture, const std::filesystem::path& path,
                                               SaveTarget target = SaveTarget::Any);

// The PNG bytes of a picture (the same encoding as save_png_file).
std::expected<std::vector<uint8_t>, std::string> encode_png_rgba(const RgbaPicture& picture);

}  // namespace vt::png
