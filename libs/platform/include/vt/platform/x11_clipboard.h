#pragma once
// The X11 clipboard (the CLIPBOARD selection) behind `ClipboardBackend`.
//
// It keeps its own display connection, an unmapped window and one thread
// ("vantrel-clip") that owns both: the thread answers other programs'
// requests for what we own (UTF8_STRING, TEXT and STRING for a text;
// image/png and image/bmp for a picture; INCR for large data) until another
// program takes the selection, and counts XFixes selection-owner changes of
// CLIPBOARD as the change counter. Between those it sleeps: it wakes for X
// events and for work posted to it, nothing else. Callers hand it reads and
// writes: the `_async` forms return at once and get the result on the
// thread (the window uses these); the plain forms wait with a bound. An owner
// that doesn't answer makes the read give nothing, never a hang.
//
// Reading takes, in order: UTF8_STRING, text/plain;charset=utf-8, STRING
// (Latin-1); then image/png; then image/bmp (made into a PNG). Content whose
// owner offers "x-kde-passwordManagerHint" with the value "secret" (the
// password managers' mark) is never read.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vt/platform/clipboard.h"

namespace vt::platform {

struct X11ClipboardOptions {
  // The display to open; empty: $DISPLAY.
  std::string display;
  // How long an owner may take to answer one request (and, during a large
  // transfer, to send its next part).
  std::chrono::milliseconds answer_timeout{1000};
  // The longest a whole read may take.
  std::chrono::milliseconds read_timeout{15000};
  // Data above this many bytes is sent in INCR parts of this size; 0: from
  // the server's largest request.
  std::size_t incr_chunk = 0;
};

class X11Clipboard final : public ClipboardBackend {
 public:
  // Opens the display and starts the thread; the error says why it couldn't.
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(X11ClipboardOptions options = {});
  ~X11Clipboard() override;

  std::optional<uint32_t> sequence_number() override;
  ClipboardContent read_content() override;
  std::optional<std::string> write_content(const ClipboardContent& content) override;
  // Handed to the clipboard's thread; `done` runs there.
  void read_content_async(std::function<void(ClipboardContent)> done) override;
  void write_content_async(ClipboardContent content, std::function<void(ClipboardWriteResult)> done) override;

  // Whether this object currently owns the selection.
  bool owns_selection();

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::platform
