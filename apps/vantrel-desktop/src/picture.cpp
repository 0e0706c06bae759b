/*
 * Converts between PNG data and `RgbaPicture` (8-bit RGBA, four bytes per pixel, rows packed)
 * through libspng, and reads and writes PNG files with POSIX calls. Decoding enforces the caller's
 * `PngLimits` on the file, the header, the chunks and the decoded size. Saving validates and sets
 * up the encoder before the file is opened, then streams the output through `BufferedFile`.
 * `compare_pictures` passes two pictures to the media comparison, first resampling the expected
 * one bilinearly when the sizes differ.
 */
#include "picture.h"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "vt/base/utf8.h"

namespace vt::app {
namespace {

// Lets `Ctx` free the spng context on every return path, including the early error returns.
struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

std::string spng_error(int code) { return spng_strerror(code); }

// The native path is converted lossily to UTF-8, so any path can appear in an error message.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::string with_path(const std::filesystem::path& path, std::string_view reason) {
  return path_text(path) + ": " + std::string(reason);
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Sets up an encoder for `picture`; `why` receives the reason on failure.
std::expected<Ctx, std::string> new_encoder(const RgbaPicture& picture, bool to_buffer) {
  // PNG dimensions are 32-bit and may not be zero, so larger or empty pictures are refused before
  // spng sees them.
  if (picture.width > std::numeric_limits<uint32_t>::max() || picture.height > std::numeric_limits<uint32_t>::max() ||
      picture.width == 0 || picture.height == 0) {
    return std::unexpected("a PNG can't hold a picture of " + std::to_string(picture.width) + "×" +
                           std::to_string(picture.height));
  }
  // The two tests demand exactly width × height × 4 bytes. For a 3×2 picture only 24 bytes pass:
  // 24 / 4 / 3 = 2, and 24 % 12 = 0.
  if (picture.pixels.size() / 4 / picture.width != picture.height || picture.pixels.size() % (4 * picture.width) != 0) {
    return std::unexpected(std::string("picture data doesn't match its size"));
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // Fast settings: screen pictures compress well with the Up filter, and a
  // low zlib level keeps saving a 4K frame well under a second.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 2);
  // In buffer mode spng keeps the output in memory for `spng_get_png_buffer`; otherwise a stream
  // callback must be set before encoding.
  if (to_buffer) spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(picture.width);
  ihdr.height = static_cast<uint32_t>(picture.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.compression_method = 0;
  ihdr.filter_method = 0;
  ihdr.interlace_method = SPNG_INTERLACE_NONE;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(spng_error(rc));
  return ctx;
}

// A file written through an 8 KiB buffer; every system error is kept.
struct BufferedFile {
  // `error` keeps the first errno. Once it is set, both `flush` and `write` stop, and later writes
  // fail straight away.
  int fd = -1;
  int error = 0;
  std::size_t used = 0;
  uint8_t buffer[8192];

  // Partial writes are resumed, and writes interrupted by a signal are retried. `used` is reset
  // even after a failure, so no stale data is written later.
  bool flush() {
    std::size_t done = 0;
    while (done < used && error == 0) {
      ssize_t n = ::write(fd, buffer + done, used - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    used = 0;
    return error == 0;
  }

  // The buffer is flushed only when it is full, so small spng writes are grouped into writes of up
  // to 8 KiB.
  bool write(const uint8_t* data, std::size_t length) {
    while (length > 0 && error == 0) {
      if (used == sizeof buffer && !flush()) break;
      std::size_t take = std::min(length, sizeof buffer - used);
      std::memcpy(buffer + used, data, take);
      used += take;
      data += take;
      length -= take;
    }
    return error == 0;
  }

  // Returning `SPNG_IO_ERROR` makes spng stop encoding, and the errno stays in `error` for the
  // caller.
  static int spng_write(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* self = static_cast<BufferedFile*>(user);
    return self->write(static_cast<const uint8_t*>(data), length) ? 0 : SPNG_IO_ERROR;
  }
};

std::expected<int, std::string> open_for_saving(const std::filesystem::path& path, SaveTarget target) {
  // `Any` opens the path as given, following links and emptying the file at once.
  if (target == SaveTarget::Any) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(with_path(path, system_error_text(errno)));
    return fd;
  }
  // Open without truncating and without following a link, check what was
  // opened, and only then empty it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(with_path(path, "is a symbolic link: not written"));
    return std::unexpected(with_path(path, system_error_text(errno)));
  }
  struct stat st{};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = system_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "is not a regular file: not written";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "belongs to another user: not written";
  } else if (::ftruncate(fd, 0) != 0) {
    refusal = system_error_text(errno);
  }
  if (!refusal.empty()) {
    ::close(fd);
    return std::unexpected(with_path(path, refusal));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// The image, chunk and buffer limits are set before the header is read, so spng applies them while
// parsing.
std::expected<RgbaPicture, std::string> decode_png_rgba(std::span<const uint8_t> bytes, const PngLimits& limits) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
  spng_set_chunk_limits(ctx.get(), limits.max_chunk_bytes, limits.max_cached_chunk_bytes);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc != 0) {
    return std::unexpected(spng_error(rc));
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    // Size errors from the format itself and from the caller's limits get one message, which
    // states the configured limit.
    if (rc == SPNG_EWIDTH || rc == SPNG_EHEIGHT || rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) {
      return std::unexpected("PNG too large: more than " + std::to_string(limits.max_width) + " × " +
                             std::to_string(limits.max_height) + " pixels");
    }
    return std::unexpected(spng_error(rc));
  }
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::unexpected(std::string("PNG too large"));
  // For example, a `max_decoded_bytes` of 268435456 is reported as 256 MiB, because the shift by
  // 20 divides by 1 MiB.
  if (size > limits.max_decoded_bytes) {
    return std::unexpected("PNG too large: " + std::to_string(ihdr.width) + "×" + std::to_string(ihdr.height) +
                           " pixels decode to more than " + std::to_string(limits.max_decoded_bytes >> 20) + " MiB");
  }
  RgbaPicture picture;
  picture.pixels.resize(size);
  // Palette pictures are expanded (with their transparency chunk), gray
  // widened to 8 bits, a transparency colour made into alpha and 16-bit
  // samples reduced to their high byte.
  if (int rc = spng_decode_image(ctx.get(), picture.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
    return std::unexpected(spng_error(rc));
  }
  // The size is set only after a successful decode, so a failure never returns a picture with
  // dimensions but no valid pixels.
  picture.width = ihdr.width;
  picture.height = ihdr.height;
  return picture;
}

// The whole file is read into memory and then decoded. The file's size is checked twice: once from
// `fstat` for regular files, and again while reading for files with no reliable size.
std::expected<RgbaPicture, std::string> load_png_file(const std::filesystem::path& path, const PngLimits& limits) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(with_path(path, system_error_text(errno)));
  std::vector<uint8_t> bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limits.max_file_bytes) {
      ::close(fd);
      return std::unexpected(with_path(path, "file too large for a picture"));
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(with_path(path, system_error_text(error)));
    }
    if (n == 0) break;
    // The running total is checked before each append, so memory never grows past
    // `max_file_bytes`.
    if (bytes.size() + static_cast<std::size_t>(n) > limits.max_file_bytes) {
      ::close(fd);
      return std::unexpected(with_path(path, "file too large for a picture"));
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  auto picture = decode_png_rgba(bytes, limits);
  // Decoder errors are prefixed with the path here; `decode_png_rgba` knows only the bytes.
  if (!picture) return std::unexpected(with_path(path, picture.error()));
  return picture;
}

std::expected<void, std::string> save_png_file(const RgbaPicture& picture, const std::filesystem::path& path,
                                               SaveTarget target) {
  // The encoder is built first, so an invalid picture fails before the file is opened or emptied.
  auto encoder = new_encoder(picture, false);
  if (!encoder) return std::unexpected(encoder.error());
  auto fd = open_for_saving(path, target);
  if (!fd) return std::unexpected(fd.error());
  // The file with its 8 KiB buffer is allocated on the heap, and its address is given to spng as
  // the callback's user pointer.
  auto file = std::make_unique<BufferedFile>();
  file->fd = *fd;
  spng_set_png_stream(encoder->get(), &BufferedFile::spng_write, file.get());
  int rc = spng_encode_image(encoder->get(), picture.pixels.data(), picture.pixels.size(), SPNG_FMT_PNG,
                             SPNG_ENCODE_FINALIZE);
  // The final flush runs only after a successful encode. The descriptor is closed in every case.
  bool flushed = rc == 0 && file->flush();
  int close_error = ::close(file->fd) != 0 ? errno : 0;
  // Errors are reported in a fixed order: the first system write error, then the encoder's error,
  // then the flush, then `close`.
  if (file->error != 0) return std::unexpected(with_path(path, system_error_text(file->error)));
  if (rc != 0) return std::unexpected(spng_error(rc));
  if (!flushed) return std::unexpected(with_path(path, "write failed"));
  if (close_error != 0) return std::unexpected(with_path(path, system_error_text(close_error)));
  return {};
}

std::expected<std::vector<uint8_t>, std::string> encode_png_rgba(const RgbaPicture& picture) {
  auto encoder = new_encoder(picture, true);
  if (!encoder) return std::unexpected(encoder.error());
  int rc = spng_encode_image(encoder->get(), picture.pixels.data(), picture.pixels.size(), SPNG_FMT_PNG,
                             SPNG_ENCODE_FINALIZE);
  if (rc != 0) return std::unexpected(spng_error(rc));
  std::size_t length = 0;
  int error = 0;
  // The encoded buffer is copied into a vector and then released with `std::free`.
  void* data = spng_get_png_buffer(encoder->get(), &length, &error);
  if (data == nullptr) return std::unexpected(spng_error(error));
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  std::free(data);
  return bytes;
}

// Every output pixel is mapped to the source by its centre: fx = (x + 0.5) × sw / dw - 0.5,
// clamped to the picture. From a width of 4 to 2, output x = 0 gives 0.5 (columns 0 and 1, weight
// 0.5). Output x = 1 gives 2.5 (columns 2 and 3, weight 0.5).
RgbaPicture resample_bilinear(const RgbaPicture& expected, uint64_t dw, uint64_t dh) {
  RgbaPicture out;
  out.width = dw;
  out.height = dh;
  // The buffer is zero-filled first, so an early return gives an all-zero picture of the requested
  // size.
  out.pixels.assign(dw * dh * 4, 0);
  const uint64_t sw = expected.width;
  const uint64_t sh = expected.height;
  // A reference without pixels (or with fewer bytes than its size says)
  // stays black.
  if (sw == 0 || sh == 0 || expected.pixels.size() < sw * sh * 4 || dw == 0 || dh == 0) return out;
  const float sx = static_cast<float>(sw) / static_cast<float>(dw);
  const float sy = static_cast<float>(sh) / static_cast<float>(dh);
  const float max_x = static_cast<float>(sw - 1);
  const float max_y = static_cast<float>(sh - 1);

  struct Tap {
    uint64_t x0, x1;
    float w;
  };
  // The horizontal taps depend only on the column, so they are computed once and reused for every
  // row.
  std::vector<Tap> columns(dw);
  for (uint64_t x = 0; x < dw; ++x) {
    float fx = std::clamp((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f, max_x);
    auto x0 = static_cast<uint64_t>(std::floor(fx));
    // At the last column x1 is clamped to x0, so edge pixels repeat instead of reading past the
    // row.
    columns[x] = {x0, std::min(x0 + 1, sw - 1), fx - static_cast<float>(x0)};
  }
  const uint8_t* src = expected.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (uint64_t y = 0; y < dh; ++y) {
    float fy = std::clamp((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f, max_y);
    auto y0 = static_cast<uint64_t>(std::floor(fy));
    uint64_t y1 = std::min(y0 + 1, sh - 1);
    float wy = fy - static_cast<float>(y0);
    const uint8_t* row0 = src + y0 * sw * 4;
    const uint8_t* row1 = src + y1 * sw * 4;
    for (uint64_t x = 0; x < dw; ++x) {
      const Tap& t = columns[x];
      const uint8_t* p00 = row0 + t.x0 * 4;
      const uint8_t* p10 = row0 + t.x1 * 4;
      const uint8_t* p01 = row1 + t.x0 * 4;
      const uint8_t* p11 = row1 + t.x1 * 4;
      for (int c = 0; c < 4; ++c) {
        float top = static_cast<float>(p00[c]) * (1.0f - t.w) + static_cast<float>(p10[c]) * t.w;
        float bottom = static_cast<float>(p01[c]) * (1.0f - t.w) + static_cast<float>(p11[c]) * t.w;
        // Each channel, alpha included, is interpolated separately, then rounded and clamped into
        // a byte.
        float v = top * (1.0f - wy) + bottom * wy;
        *dst++ = static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

PictureDifference compare_pictures(const RgbaPicture& actual, const RgbaPicture& expected) {
  // Only width × height × 4 bytes of `actual` take part; any extra bytes are ignored.
  const uint64_t bytes = actual.width * actual.height * 4;
  std::span<const uint8_t> a(actual.pixels.data(), std::min<std::size_t>(actual.pixels.size(), bytes));
  // When size and byte count match, the pictures are compared directly without resampling.
  if (expected.width == actual.width && expected.height == actual.height && expected.pixels.size() == a.size()) {
    return media::compare_rgba_images(a, expected.pixels);
  }
  // Otherwise `expected` is resampled to the actual size, and the compared length is limited to
  // the shorter of the two buffers.
  RgbaPicture resampled = resample_bilinear(expected, actual.width, actual.height);
  std::span<const uint8_t> b(resampled.pixels.data(), std::min(resampled.pixels.size(), a.size()));
  return media::compare_rgba_images(a.first(b.size()), b);
}

}  // namespace vt::app
