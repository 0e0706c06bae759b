#pragma once
// The local clipboard as the clipboard sync sees it: one value type
// (`ClipboardContent`: a UTF-8 text, the bytes of a PNG picture, or nothing
// usable), one interface (`ClipboardBackend`), and the pure picture helpers
// the back ends share: the device-independent bitmap reader and writer, the
// BMP file wrapping of X11's "image/bmp", and RGBA to PNG.
//
// The back end of this machine is the X11 clipboard (vt/platform/x11_clipboard.h);
// `create_clipboard_window` opens it on the display of $DISPLAY. On Windows it
// is the system clipboard: Unicode text, the registered "PNG" format and
// device-independent bitmaps, with content that other programs mark as
// excluded from clipboard monitoring or history never read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vt/png/png.h"

namespace vt::platform {

struct ClipboardContent {
  struct Text {
    std::string text;  // UTF-8
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::vector<uint8_t> png;  // a whole PNG file
    bool operator==(const Image&) const = default;
  };
  struct Nothing {
    // The owner didn't answer in time (a busy program, a loaded machine):
    // the same copy may read well a moment later.
    bool unanswered = false;
    bool operator==(const Nothing&) const = default;
  };

  std::variant<Text, Image, Nothing> value = Nothing{};

  static ClipboardContent text(std::string text) { return {Text{std::move(text)}}; }
  static ClipboardContent image(std::vector<uint8_t> png) { return {Image{std::move(png)}}; }
  static ClipboardContent nothing() { return {}; }
  static ClipboardContent unanswered() { return {Nothing{true}}; }

  const std::string* as_text() const { return std::get_if<Text>(&value) ? &std::get<Text>(value).text : nullptr; }
  const std::vector<uint8_t>* as_image() const {
    return std::get_if<Image>(&value) ? &std::get<Image>(value).png : nullptr;
  }
  bool is_nothing() const { return std::holds_alternative<Nothing>(value); }
  bool is_unanswered() const { return std::get_if<Nothing>(&value) && std::get<Nothing>(value).unanswered; }
  // The byte length of the text or of the PNG bytes; 0 for nothing.
  std::size_t size() const;

  bool operator==(const ClipboardContent&) const = default;
};

// What one clipboard read takes in at most, and what the sync moves.
inline constexpr std::size_t kClipboardReadTextLimit = 16'777'216;      // text data as read
inline constexpr std::size_t kClipboardPngLimit = 50'000'000;           // a PNG read or made
inline constexpr std::size_t kClipboardBitmapLimit = 536'870'912;       // a bitmap before conversion
inline constexpr std::size_t kClipboardSyncTextLimit = 8'388'608;       // UTF-8 text sent or written
inline constexpr std::size_t kClipboardSyncImageLimit = 50'000'000;     // PNG bytes sent or written

// The end of a clipboard write: the error text when it failed, and the
// change counter right after it (so a sync does not take its own write for
// a copy made here).
struct ClipboardWriteResult {
  std::optional<std::string> error;
  std::optional<uint32_t> sequence;
};

// A local clipboard. The blocking calls return within a bounded time whatever
// other programs do, but that bound is long (an owner may take seconds to
// answer): the window's thread uses only the `_async` forms and
// `sequence_number`, which never wait on another program.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The clipboard's change counter, when the back end has one. Never waits.
  virtual std::optional<uint32_t> sequence_number() = 0;
  // What the clipboard holds now; every failure reads as nothing.
  virtual ClipboardContent read_content() = 0;
  // Replaces the clipboard's content with a text or a picture; nothing on
  // success, else the error text ("the clipboard is busy", ...).
  virtual std::optional<std::string> write_content(const ClipboardContent& content) = 0;

  // The same without waiting: the work runs on the back end's own thread and
  // `done` gets its result there (or, here, at once on the calling thread, for
  // back ends without a thread). `done` may be dropped uncalled when the back
  // end closes first.
  virtual void read_content_async(std::function<void(ClipboardContent)> done) { done(read_content()); }
  virtual void write_content_async(ClipboardContent content, std::function<void(ClipboardWriteResult)> done) {
    auto error = write_content(content);
    done(ClipboardWriteResult{std::move(error), sequence_number()});
  }
};

// The clipboard back end of this machine (X11 on $DISPLAY). Never fails: without
// a display it reads nothing and every write fails with "the clipboard is busy".
// On Windows: the system clipboard, with a message-only owner window on a
// thread of its own.
std::unique_ptr<ClipboardBackend> create_clipboard_window();

// A device-independent bitmap (40-byte or larger header; 24 or 32 bits a
// pixel; BI_RGB or BI_BITFIELDS) as an RGBA picture, rows top to bottom; nothing
// for anything else or for data shorter than the header says.
std::optional<png::RgbaPicture> dib_to_rgba(std::span<const uint8_t> bytes);

// The 32-bit bottom-up bitmap of a picture: a 40-byte header, then the rows
// from the bottom up, each pixel blue, green, red, alpha.
std::vector<uint8_t> rgba_to_dib(const png::RgbaPicture& picture);

// A BMP file is a 14-byte file header followed by the bitmap.
inline constexpr std::size_t kBmpFileHeaderSize = 14;
std::vector<uint8_t> dib_to_bmp_file(std::span<const uint8_t> dib);
// The bitmap inside a BMP file; nothing when the data is too short or does
// not begin with "BM".
std::optional<std::span<const uint8_t>> bmp_file_to_dib(std::span<const uint8_t> bmp);

// An 8-bit RGBA PNG, not interlaced; nothing when the encoder fails.
std::optional<std::vector<uint8_t>> rgba_to_png(const png::RgbaPicture& picture);

// The bitmap for the PNG picture being written: the PNG decoded (at most 64 MiB
// of pixels; palettes, grey and 16-bit samples brought to 8-bit RGBA) and made
// into a 32-bit bitmap; nothing when it can't be decoded.
std::optional<std::vector<uint8_t>> png_to_dib(std::span<const uint8_t> png);

}  // namespace vt::platform
