// RfbSession in its connected phase: server messages, rectangle headers, the
// screen-size pseudo-encodings and the end of an update.
#include <limits>

#include <fmt/format.h>

#include "session_internal.h"
#include "vt/rfb/config.h"
#include "vt/rfb/limits.h"

namespace vt::rfb {
namespace {

using StepProgress = RfbSession::StepProgress;

namespace server_msg {
// Server-to-client message type bytes of the RFB protocol.
constexpr uint8_t framebuffer_update = 0;
constexpr uint8_t set_colour_map_entries = 1;
constexpr uint8_t bell = 2;
constexpr uint8_t server_cut_text = 3;
constexpr uint8_t end_of_continuous_updates = 150;
constexpr uint8_t server_fence = 248;
}  // namespace server_msg

// The sum is clamped at the largest uint32_t, so x + w can never wrap around to a value inside the
// screen.
uint32_t sat_add(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

// Failed for a rectangle that its encoding does not allow, else advanced(0).
StepProgress check_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t enc, uint32_t fb_w, uint32_t fb_h) {
  // Only the pixel encodings must lie on the screen; a cursor is bounded by side length alone and
  // other pseudo-encodings pass unchecked.
  switch (enc) {
    case encoding::raw:
    case encoding::copy_rect:
    case encoding::rre:
    case encoding::hextile:
    case encoding::zlib:
    case encoding::zrle:
      if (sat_add(x, w) > fb_w || sat_add(y, h) > fb_h)
        return StepProgress::failed(
            RfbError::protocol(fmt::format("rectangle outside the screen ({},{} {}\u00d7{})", x, y, w, h)));
      break;
    case encoding::cursor:
      if (w > limits::max_cursor_side || h > limits::max_cursor_side)
        return StepProgress::failed(RfbError::protocol("cursor too large"));
      break;
    default:
      break;
  }
  return StepProgress::advanced(0);
}

// The 16-byte screen records of ExtendedDesktopSize, in their order: id,
// x, y, width, height (the flags word is ignored).
std::vector<RfbScreen> parse_screens(std::span<const uint8_t> records) {
  std::vector<RfbScreen> screens;
  screens.reserve(records.size() / 16);
  // Any bytes after the last whole 16-byte record are ignored.
  for (std::size_t at = 0; at + 16 <= records.size(); at += 16) {
    const uint8_t* r = records.data() + at;
    // The fields go into RfbScreen as x, y, width, height, then id, unlike their order on the
    // wire.
    screens.push_back(RfbScreen{be16(r + 4), be16(r + 6), be16(r + 8), be16(r + 10), be32(r)});
  }
  return screens;
}

}  // namespace

// Each case either consumes its whole fixed part or returns incomplete without consuming, so a
// message split over feeds is read again from its first byte.
StepProgress RfbSession::step_message_type(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.empty()) return StepProgress::incomplete();
  switch (in[0]) {
    case server_msg::framebuffer_update: {
      if (in.size() < 4) return StepProgress::incomplete();
      const uint16_t n = be16(in.data() + 2);
      // Without continuous updates, the next incremental request is queued as soon as an update
      // starts, not after its last rectangle.
      if (!continuous_) request_update(true, fb.width(), fb.height());
      // A count of 65535 marks an uncounted update that ends only at a LastRect rectangle. The
      // starting size is kept so finish_update can tell whether the update resized the screen.
      update_ = UpdateProgress{fb.width(), fb.height(), n != 65535, n};
      state_ = RfbState::RectHeader;
      return StepProgress::advanced(4);
    }
    case server_msg::set_colour_map_entries: {
      if (in.size() < 6) return StepProgress::incomplete();
      const uint16_t count = be16(in.data() + 4);
      if (count > 0) {
        // Each colour map entry is 6 bytes, and the entries are skipped, since the session uses a
        // true-colour format.
        skip_ = 6 * uint64_t{count};
        state_ = RfbState::Skip;
      }
      return StepProgress::advanced(6);
    }
    case server_msg::bell:
      // Bells in a row, not yet taken, ring once: a server ringing as fast
      // as it can makes no list of thousands.
      if (events_.empty() || !events_.back().is<RfbSessionEvent::Bell>()) events_.push_back(RfbSessionEvent::Bell{});
      return StepProgress::advanced(1);
    case server_msg::server_cut_text: {
      if (in.size() < 8) return StepProgress::incomplete();
      const auto length = static_cast<int32_t>(be32(in.data() + 4));
      if (length < 0) {
        // The extended clipboard form: skipped whole.
        skip_ = uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(length));
        state_ = RfbState::Skip;
        return StepProgress::advanced(8);
      }
      // Text over the limit is skipped rather than failing the session, so only the clipboard
      // event is lost.
      if (static_cast<uint32_t>(length) > limits::max_cut_text) {
        skip_ = static_cast<uint64_t>(length);
        state_ = RfbState::Skip;
        return StepProgress::advanced(8);
      }
      const std::size_t len = static_cast<std::size_t>(length);
      if (in.size() < 8 + len) return StepProgress::incomplete();
      events_.push_back(RfbSessionEvent::Clipboard{latin1_to_utf8(in.subspan(8, len))});
      return StepProgress::advanced(8 + len);
    }
    case server_msg::end_of_continuous_updates:
      // Only the first such message turns continuous updates on and sends the current request
      // rectangle; any later ones are consumed without effect.
      if (!continuous_) {
        continuous_ = true;
        PixelRect r = request_rect(fb.width(), fb.height());
        put_enable_continuous_updates(output_, r.x, r.y, r.width, r.height);
      }
      return StepProgress::advanced(1);
    case server_msg::server_fence: {
      if (in.size() < 9) return StepProgress::incomplete();
      const uint32_t flags = be32(in.data() + 4);
      // The fence payload length is a single byte after the flags.
      const std::size_t p = in[8];
      if (in.size() < 9 + p) return StepProgress::incomplete();
      // Only a fence with the top flag bit set is answered, with the same payload and only the low
      // three flag bits kept.
      if (flags & 0x80000000u) put_client_fence(output_, flags & 7u, in.subspan(9, p));
      return StepProgress::advanced(9 + p);
    }
    default:
      return StepProgress::failed(RfbError::UnsupportedMessage{in[0]});
  }
}

StepProgress RfbSession::step_skip(std::span<const uint8_t> in) {
  if (in.empty()) return StepProgress::incomplete();
  // A long skip can span any number of feeds; skip_ holds the bytes still to drop.
  const uint64_t n = std::min<uint64_t>(in.size(), skip_);
  skip_ -= n;
  if (skip_ == 0) state_ = RfbState::MessageType;
  return StepProgress::advanced(static_cast<std::size_t>(n));
}

StepProgress RfbSession::step_rect_header(std::span<const uint8_t> in, Framebuffer& fb) {
  // A counted update with no rectangles left ends here without reading, which also covers an
  // update that announced zero rectangles.
  if (update_.counted && update_.remaining == 0) {
    finish_update(fb);
    return StepProgress::advanced(0);
  }
  if (in.size() < 12) return StepProgress::incomplete();
  const uint32_t x = be16(in.data()), y = be16(in.data() + 2), w = be16(in.data() + 4), h = be16(in.data() + 6);
  const auto enc = static_cast<int32_t>(be32(in.data() + 8));
  if (update_.counted) --update_.remaining;
  // Only non-negative codes are recorded, and they are recorded before the rectangle is checked.
  if (enc >= 0) encodings_seen_.insert(enc);
  if (StepProgress check = check_rect(x, y, w, h, enc, fb.width(), fb.height());
      check.kind == StepProgress::Kind::Failed)
    return check;
  if (enc == encoding::last_rect) {
    finish_update(fb);
    return StepProgress::advanced(12);
  }
  // Pseudo-encodings are negative; a pixel rectangle of no area changes nothing.
  if (enc >= 0 && w > 0 && h > 0) update_.pixels = true;
  // The zeroed fields reset the per-rectangle progress, such as done and subrects, that the data
  // steps keep across feeds.
  rect_ = RectProgress{x, y, w, h, enc, 0, 0, 0, 0};
  state_ = RfbState::RectData;
  return StepProgress::advanced(12);
}

StepProgress RfbSession::step_rect_data(std::span<const uint8_t> in, Framebuffer& fb) {
  // RectData and RreSubrects both come here, so the encoding, not the state, picks the decoder for
  // every call.
  switch (rect_.encoding) {
    case encoding::raw:
      return step_raw(in, fb);
    case encoding::copy_rect:
      return step_copy_rect(in, fb);
    case encoding::rre:
      return step_rre(in, fb);
    case encoding::hextile:
      return step_hextile(in, fb);
    case encoding::zlib:
      return step_zlib(in, fb);
    case encoding::zrle:
      return step_zrle(in, fb);
    case encoding::cursor:
      return step_cursor(in);
    case encoding::desktop_size:
      return step_desktop_size(fb);
    case encoding::extended_desktop_size:
      return step_extended_desktop_size(in, fb);
    default:
      return StepProgress::failed(RfbError::UnsupportedEncoding{rect_.encoding});
  }
}

StepProgress RfbSession::step_desktop_size(Framebuffer& fb) {
  // DesktopSize carries no data: the new size is the header's width and height, checked before the
  // framebuffer is resized.
  if (auto e = check_screen_size(rect_.width, rect_.height)) return StepProgress::failed(std::move(*e));
  fb.resize(rect_.width, rect_.height);
  events_.push_back(RfbSessionEvent::Resized{{RfbScreen{0, 0, rect_.width, rect_.height, 0}}});
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(0);
}

StepProgress RfbSession::step_extended_desktop_size(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.size() < 4) return StepProgress::incomplete();
  const std::size_t count = in[0];
  const std::size_t size = 4 + 16 * count;
  if (in.size() < size) return StepProgress::incomplete();
  if (rect_.y != 0) {  // a refused or failed layout change
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(size);
  }
  // Screens are parsed first, but the session fails before resizing if the new size is
  // implausible.
  std::vector<RfbScreen> screens = parse_screens(in.subspan(4, 16 * count));
  if (auto e = check_screen_size(rect_.width, rect_.height)) return StepProgress::failed(std::move(*e));
  fb.resize(rect_.width, rect_.height);
  events_.push_back(RfbSessionEvent::Resized{std::move(screens)});
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(size);
}

void RfbSession::finish_update(Framebuffer& fb) {
  state_ = RfbState::MessageType;
  // A frame is an update that changed pixels: one of only a cursor, a size
  // change or other pseudo-rectangles is not a picture yet.
  if (update_.pixels) {
    ++update_counter_;
    fb.count_frame();
  }
  // Only one FramebufferUpdated event is queued until the reader clears the pending flag; updates
  // finished in between add no event of their own.
  if (!fb.update_pending()) {
    fb.set_update_pending(true);
    events_.push_back(RfbSessionEvent::FramebufferUpdated{update_counter_});
  }
  // A size change during the update drops the chosen region, and a full non-incremental request,
  // plus a continuous update request when enabled, cover the new size.
  if (fb.width() != update_.start_width || fb.height() != update_.start_height) {
    region_.reset();
    if (continuous_) put_enable_continuous_updates(output_, 0, 0, fb.width(), fb.height());
    request_update(false, fb.width(), fb.height());
  }
}

}  // namespace vt::rfb
