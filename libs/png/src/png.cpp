/*
 * Decodes PNG bytes into 8-bit RGBA under the caller's limits, and encodes RGBA pictures into
 * memory or into a file, through libspng. Decoding sets the size and chunk limits before reading
 * the header, checks the RGBA size against max_decoded_bytes before allocating, and only then
 * decodes. Both encoders start from new_encoder, which checks the picture's shape and sets the
 * filter, compression and header. save_png_file streams the encoder's output through a
 * BufferedFile and reports a system write error ahead of libspng's, then flush and close failures.
 * Refusals from the checked file helpers become readable texts prefixed with the path.
 */
#include "vt/png/png.h"

#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "vt/base/files.h"
#include "vt/base/utf8.h"

namespace vt::png {
namespace {

// Frees the libspng context when a Ctx goes out of scope, on every return path.
struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

std::string spng_error(int code) { return spng_strerror(code); }

std::string path_text(const std::filesystem::path& path) { return base::path_utf8_lossy(path); }

// Builds "path: reason" with the path as lossy UTF-8.
std::string with_path(const std::filesystem::path& path, std::string_view reason) {
  return path_text(path) + ": " + std::string(reason);
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Sets up an encoder for `picture`; `why` receives the reason on failure.
std::expected<Ctx, std::string> new_encoder(const RgbaPicture& picture, bool to_buffer) {
  // libspng's header fields are 32-bit, and a side of 0 can't be encoded, so both are refused
  // first. This also makes the division by width below safe.
  if (picture.width > std::numeric_limits<uint32_t>::max() || picture.height > std::numeric_limits<uint32_t>::max() ||
      picture.width == 0 || picture.height == 0) {
    return std::unexpected("a PNG can't hold a picture of " + std::to_string(picture.width) + "×" +
                           std::to_string(picture.height));
  }
  // pixels must hold exactly width × height × 4 bytes. Width 5 and height 3 need 60. With 64
  // bytes, 64 / 4 / 5 = 3 rows passes the first test, but 64 % 20 = 4, so the picture is refused.
  if (picture.pixels.size() / 4 / picture.width != picture.height || picture.pixels.size() % (4 * picture.width) != 0) {
    return std::unexpected(std::string("picture data doesn't match its size"));
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // Fast settings: screen pictures compress well with the Up filter, and a
  // low zlib level keeps saving a 4K frame well under a second.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 2);
  // Buffer mode keeps the output inside the context for spng_get_png_buffer. Otherwise a stream
  // must be set before encoding.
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
  // Owned by save_png_file, which closes it.
  int fd = -1;
  // The first errno seen; once it is set, write and flush do nothing more.
  int error = 0;
  std::size_t used = 0;
  uint8_t buffer[8192];

  // Writes out the buffer, retrying on EINTR and continuing after short writes. On an error it
  // stops and records errno, and the rest of the buffer is dropped. used is reset either way.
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

  // Copies into the buffer and flushes only when it is full. A 10000-byte write into an empty
  // buffer fills 8192 bytes, flushes them, then keeps 1808 buffered for the final flush.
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

  // The libspng stream callback; returning SPNG_IO_ERROR makes the encode fail.
  static int spng_write(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* self = static_cast<BufferedFile*>(user);
    return self->write(static_cast<const uint8_t*>(data), length) ? 0 : SPNG_IO_ERROR;
  }
};

// What a refusal of the checked open or read says about the picture's file.
std::string refusal_text(const std::error_code& error, bool saving) {
  // Errors that are not refusals keep their system message.
  if (!base::is_refused_file(error)) return error.message();
  switch (static_cast<base::FileRefusal>(error.value())) {
    case base::FileRefusal::TooLarge: return "file too large for a picture";
    case base::FileRefusal::NotRegular: return saving ? "is not a regular file: not written" : "is not a regular file";
    case base::FileRefusal::Link: return "is a symbolic link: not written";
    case base::FileRefusal::OtherOwner: return "belongs to another user: not written";
    // NotFolder falls through to the system message.
    case base::FileRefusal::NotFolder: break;
  }
  return error.message();
}

}  // namespace

std::expected<RgbaPicture, std::string> decode_png_rgba(std::span<const uint8_t> bytes, const PngLimits& limits) {
  // Flags 0 make a decoder context.
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // Limits are set before the buffer is attached and the header is read, so an oversized header or
  // chunk is rejected there.
  spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
  spng_set_chunk_limits(ctx.get(), limits.max_chunk_bytes, limits.max_cached_chunk_bytes);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc != 0) {
    return std::unexpected(spng_error(rc));
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    // libspng's own size errors and the user-limit ones become one message naming the configured
    // limits.
    if (rc == SPNG_EWIDTH || rc == SPNG_EHEIGHT || rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) {
      return std::unexpected("PNG too large: more than " + std::to_string(limits.max_width) + " × " +
                             std::to_string(limits.max_height) + " pixels");
    }
    return std::unexpected(spng_error(rc));
  }
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::unexpected(std::string("PNG too large"));
  // With the default 64 MiB, 4096 × 4096 × 4 = 67,108,864 bytes is exactly the limit and passes;
  // 4097 × 4096 is over.
  if (size > limits.max_decoded_bytes) {
    return std::unexpected("PNG too large: " + std::to_string(ihdr.width) + "×" + std::to_string(ihdr.height) +
                           " pixels decode to more than " + std::to_string(limits.max_decoded_bytes >> 20) + " MiB");
  }
  RgbaPicture picture;
  // Sized before decoding, so libspng writes straight into the picture.
  picture.pixels.resize(size);
  // Palette pictures are expanded (with their transparency chunk), gray
  // widened to 8 bits, a transparency colour made into alpha and 16-bit
  // samples reduced to their high byte.
  if (int rc = spng_decode_image(ctx.get(), picture.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
    return std::unexpected(spng_error(rc));
  }
  // Width and height are set only after a successful decode.
  picture.width = ihdr.width;
  picture.height = ihdr.height;
  return picture;
}

std::expected<RgbaPicture, std::string> load_png_file(const std::filesystem::path& path, const PngLimits& limits) {
  // Only a regular file, and no more of it than the limit: a FIFO or a
  // device such as /dev/zero is refused, never read without end.
  auto read = base::read_file(path, limits.max_file_bytes);
  // Refusals (too large, not a regular file) and system errors are prefixed with the path.
  if (!read) return std::unexpected(with_path(path, refusal_text(read.error(), false)));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(read->data()), read->size());
  auto picture = decode_png_rgba(bytes, limits);
  // Decode errors get the path prefix too.
  if (!picture) return std::unexpected(with_path(path, picture.error()));
  return picture;
}

std::expected<void, std::string> save_png_file(const RgbaPicture& picture, const std::filesystem::path& path,
                                               SaveTarget target) {
  // The picture is checked before the file is opened, so a bad picture creates no file.
  auto encoder = new_encoder(picture, false);
  if (!encoder) return std::unexpected(encoder.error());
  auto fd = base::open_for_writing(
      path, target == SaveTarget::OwnRegularFile ? base::WriteTarget::OwnRegularFile : base::WriteTarget::Any);
  if (!fd) return std::unexpected(with_path(path, refusal_text(fd.error(), true)));
  // On the heap, so the 8 KiB buffer stays off the stack and its address stays fixed while libspng
  // calls back with it.
  auto file = std::make_unique<BufferedFile>();
  file->fd = *fd;
  spng_set_png_stream(encoder->get(), &BufferedFile::spng_write, file.get());
  int rc = spng_encode_image(encoder->get(), picture.pixels.data(), picture.pixels.size(), SPNG_FMT_PNG,
                             SPNG_ENCODE_FINALIZE);
  // The final flush runs only after a successful encode.
  bool flushed = rc == 0 && file->flush();
  // The fd is closed on every path, and close's errno is kept.
  int close_error = ::close(file->fd) != 0 ? errno : 0;
  // Order: a system write error first, since it also explains an encode that failed with
  // SPNG_IO_ERROR, then the encode error, then the flush, then close.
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
  void* data = spng_get_png_buffer(encoder->get(), &length, &error);
  // On failure, error holds libspng's code.
  if (data == nullptr) return std::unexpected(spng_error(error));
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  // The buffer from spng_get_png_buffer belongs to the caller and is released with free after the
  // copy.
  std::free(data);
  return bytes;
}

}  // namespace vt::png
