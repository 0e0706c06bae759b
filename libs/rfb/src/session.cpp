// RfbSession: construction, the feed loop, the handshake up to ServerInit,
// the client operations, and the connected phase: server messages, rectangle
// headers and data, the screen-size pseudo-encodings and the end of an update.
// Raw rows, RRE subrectangles and Hextile tiles are written as soon as each is
// complete, so a rectangle may arrive over any number of feeds; Zlib and the
// Cursor pseudo-encoding wait until their whole payload is in, and ZRLE is
// decoded as it arrives (compressed.h).
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "compressed.h"
#include "pixels.h"
#include "step_progress.h"
#include "vt/base/utf8.h"
#include "vt/rfb/auth/sign_in.h"
#include "vt/rfb/config.h"
#include "vt/rfb/limits.h"

namespace vt::rfb {
namespace {

// Strips ASCII whitespace at both ends, such as the newline of a version banner shown in an error.
std::string trimmed(std::string s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

// A reason string at `offset`: none while incomplete, else the text or a
// failure for a length over the limit. Trailing NULs are a C terminator some
// servers send along (QEMU: "Authentication failed\0"), not part of the text.
std::optional<std::expected<std::string, RfbError>> read_reason_string(std::span<const uint8_t> in,
                                                                        std::size_t offset) {
  // Four bytes of length are needed first; nullopt tells the caller to wait for more input.
  if (in.size() < offset + 4) return std::nullopt;
  uint32_t len = be32(in.data() + offset);
  // The length is checked before waiting for the text, so an oversized one fails at once rather
  // than holding back a growing buffer.
  if (len > limits::max_reason_length)
    return std::unexpected(RfbError::protocol(fmt::format("length too large ({} bytes)", len)));
  if (in.size() < offset + 4 + len) return std::nullopt;
  auto text = in.subspan(offset + 4, len);
  while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
  // Text that is not valid UTF-8 is converted by utf8_lossy rather than failing.
  return vt::base::utf8_lossy(text);
}

// Type 1 wins whenever offered. With type 2 offered a password is required, and type 30 is taken
// instead when it is offered and a username is set too; type 30 alone needs both. For example, {2,
// 30} with only a password gives 2.
std::expected<uint8_t, RfbError> choose_security_type(std::span<const uint8_t> offered, const std::string& username,
                                                      const std::string& password) {
  auto has = [&](uint8_t t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
  if (has(1)) return 1;
  if (has(2)) {
    if (password.empty()) return std::unexpected(RfbError::NeedsCredentials{CredentialKind::Password});
    return (has(30) && !username.empty()) ? 30 : 2;
  }
  if (has(30)) {
    if (username.empty() || password.empty())
      return std::unexpected(RfbError::NeedsCredentials{CredentialKind::UsernameAndPassword});
    return 30;
  }
  // When none of the three types is offered, the error lists every offered type.
  return std::unexpected(RfbError::NoSupportedAuth{std::vector<uint8_t>(offered.begin(), offered.end())});
}

// Clamps at the largest uint32_t so that position plus size cannot wrap.
uint32_t sat_add(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

// Each side and the pixel count, taken in 64 bits, are checked against the limits, so one long
// thin screen is refused as well as one too large in area.
std::optional<RfbError> check_screen_size(uint32_t width, uint32_t height) {
  if (width > limits::max_screen_side || height > limits::max_screen_side ||
      uint64_t{width} * height > limits::max_screen_pixels)
    return RfbError::protocol(fmt::format("implausible screen size ({}\u00d7{})", width, height));
  return std::nullopt;
}

namespace server_msg {
// Server-to-client message type bytes of the RFB protocol.
constexpr uint8_t framebuffer_update = 0;
constexpr uint8_t set_colour_map_entries = 1;
constexpr uint8_t bell = 2;
constexpr uint8_t server_cut_text = 3;
constexpr uint8_t end_of_continuous_updates = 150;
constexpr uint8_t server_fence = 248;
}  // namespace server_msg

// Failed for a rectangle that its encoding does not allow, else advanced(0).
StepProgress check_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t enc, uint32_t fb_w, uint32_t fb_h) {
  // Pixel rectangles must fit the screen, a cursor must fit its side limit, and any other encoding
  // passes here.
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
  // Reads whole 16-byte records only, building each RfbScreen as x, y, width, height and id.
  std::vector<RfbScreen> screens;
  screens.reserve(records.size() / 16);
  for (std::size_t at = 0; at + 16 <= records.size(); at += 16) {
    const uint8_t* r = records.data() + at;
    screens.push_back(RfbScreen{be16(r + 4), be16(r + 6), be16(r + 8), be16(r + 10), be32(r)});
  }
  return screens;
}

// The sixteen-bit reader takes 2 bytes and the other 4; the choice is fixed per template instance.
template <bool Sixteen>
uint32_t pixel_at(const uint8_t* p) {
  if constexpr (Sixteen) {
    return rgb565_pixel(p[0], p[1]);
  } else {
    return bgr_pixel(p);
  }
}

// Fills w x h pixels of rows `stride` apart. Hextile's subrectangles are
// mostly a few pixels wide (text strokes), its backgrounds 16: both without
// the set-up of a general fill.
inline void fill_small(uint32_t* o, std::size_t stride, uint32_t w, uint32_t h, uint32_t colour) {
  // Each row is filled with w pixels, then the pointer moves one stride to the next row.
  for (uint32_t r = 0; r < h; ++r, o += stride) {
    switch (w) {
      case 16:
        for (unsigned k = 0; k < 16; ++k) o[k] = colour;
        break;
      case 4:
        o[3] = colour;
        [[fallthrough]];
      case 3:
        o[2] = colour;
        [[fallthrough]];
      case 2:
        o[1] = colour;
        [[fallthrough]];
      case 1:
        o[0] = colour;
        break;
      default:
        std::fill_n(o, w, colour);
    }
  }
}
}  // namespace

// The framebuffer is shared with readers through its lock; the two inflate streams are kept for
// the whole session, since Zlib and ZRLE each continue one compressed stream across rectangles.
RfbSession::RfbSession(RfbSessionSettings settings)
    : settings_(std::move(settings)),
      framebuffer_(std::make_shared<LockedFramebuffer>()),
      zlib_stream_(std::make_unique<InflateStream>()),
      zrle_stream_(std::make_unique<InflateStream>()) {}

RfbSession::~RfbSession() = default;

// Runs steps on data from total onward until one needs more bytes, one fails or the interrupt is
// set, and returns how many bytes were consumed.
std::size_t RfbSession::run_steps(std::span<const uint8_t> data, std::optional<RfbError>& failure,
                                  const std::atomic<bool>* interrupt) {
  std::size_t total = 0;
  for (;;) {
    // The interrupt is checked before each step and ends the feed as Closed.
    if (interrupt != nullptr && interrupt->load(std::memory_order_relaxed)) {
      failure = RfbError::Closed{};
      break;
    }
    // The framebuffer is locked for one step at a time, and no step does more
    // than a bounded piece of work (a ZRLE rectangle is decoded in pieces).
    // Its lock is fair: a reader that waits goes before this loop's next
    // step, so it waits at most about one step, however long the feed.
    StepProgress s;
    {
      auto fb = framebuffer_->lock();
      s = step(data.subspan(total), *fb);
    }
    if (s.kind == StepProgress::Kind::Failed) {
      failure = std::move(s.error);
      break;
    }
    // An incomplete step consumes nothing, so total stays at the start of the unit still waiting
    // for bytes.
    if (s.kind == StepProgress::Kind::Incomplete) break;
    // A step that advances by zero has changed state, so the next pass runs a different step on
    // the same bytes.
    total += s.consumed;
  }
  return total;
}

std::expected<void, RfbError> RfbSession::feed(std::span<const uint8_t> bytes, const std::atomic<bool>* interrupt) {
  // Once a feed fails, every later feed returns the same error without reading.
  if (error_) return std::unexpected(*error_);
  std::optional<RfbError> failure;
  {
    // A unit held back from an earlier feed is completed in the buffer, which
    // takes new bytes in growing portions (at least doubling it, so each byte
    // is copied at most a few times); once the steps are past the held bytes
    // they go on reading the caller's bytes directly.
    std::size_t taken = 0;  // bytes of `bytes` appended to the buffer
    // input_ holds bytes left unconsumed by an earlier feed, always the start of one unfinished
    // unit.
    while (!input_.empty() && !failure) {
      // With all new bytes in the buffer and the unit still short, there is nothing more to do
      // until the next feed.
      if (taken == bytes.size()) return {};
      const std::size_t held = input_.size();
      // The portion is at least 4096 bytes and at least the held size: 10 held bytes take 4096 new
      // ones, 5000 held take 5000.
      const std::size_t add = std::min(bytes.size() - taken, std::max<std::size_t>(held, 4096));
      input_.insert(input_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken + add));
      taken += add;
      const std::size_t used = run_steps(input_, failure, interrupt);
      // Once the steps have consumed every held byte, the buffer's remaining bytes all came from
      // the caller's span.
      if (used >= held) {
        // Unconsumed bytes in the buffer are the caller's, from here on.
        taken -= input_.size() - used;
        input_.clear();
        break;
      }
      // Otherwise the consumed prefix is dropped and the loop adds a larger portion.
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (!failure) {
      const auto rest = bytes.subspan(taken);
      const std::size_t used = run_steps(rest, failure, interrupt);
      // What the steps left is the start of an unfinished unit, copied so the next feed can
      // complete it.
      if (!failure) input_.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
    }
  }
  if (failure) {
    // On failure the buffer is dropped and the error kept, so every later feed returns it.
    input_.clear();
    error_ = *failure;
    return std::unexpected(std::move(*failure));
  }
  return {};
}

// Swapping hands over every queued byte and leaves output_ empty for the next messages.
Bytes RfbSession::take_output() {
  Bytes out;
  out.swap(output_);
  return out;
}

// Events come out in the order they were queued.
std::optional<RfbSessionEvent> RfbSession::pop_event() {
  if (events_.empty()) return std::nullopt;
  RfbSessionEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Returns every code recorded since the last call and clears the record.
std::vector<int32_t> RfbSession::take_encodings_seen() {
  std::vector<int32_t> out(encodings_seen_.begin(), encodings_seen_.end());
  encodings_seen_.clear();
  return out;
}

// Each state's step reads from the start of in, consumes one unit at most, and sets the next state
// itself.
StepProgress RfbSession::step(std::span<const uint8_t> in, Framebuffer& fb) {
  switch (state_) {
    case RfbState::ProtocolVersion:
      return step_version(in);
    case RfbState::SecurityTypes:
      return step_security_types(in);
    case RfbState::SecurityType:
      return step_security_type(in);
    case RfbState::VncAuth:
      return step_vnc_auth(in);
    case RfbState::ArdAuth:
      return step_ard_auth(in);
    case RfbState::SecurityResult:
      return step_security_result(in);
    case RfbState::ServerInit:
      return step_server_init(in, fb);
    case RfbState::MessageType:
      return step_message_type(in, fb);
    case RfbState::Skip:
      return step_skip(in);
    case RfbState::RectHeader:
      return step_rect_header(in, fb);
    case RfbState::RectData:
    case RfbState::RreSubrects:
      return step_rect_data(in, fb);
  }
  // Reached only for a value outside the listed states.
  return StepProgress::failed(RfbError::protocol("invalid state"));
}

StepProgress RfbSession::step_version(std::span<const uint8_t> in) {
  // The banner is 12 bytes: the prefix, three digits and a newline.
  if (in.size() < 12) return StepProgress::incomplete();
  static constexpr char prefix[] = "RFB 003.";
  bool ok = std::equal(prefix, prefix + 8, in.begin()) && in[11] == '\n';
  unsigned number = 0;
  for (std::size_t i = 8; ok && i < 11; ++i) {
    if (in[i] < '0' || in[i] > '9') ok = false;
    // After a non-digit the loop ends, and the part number does not matter because the banner
    // fails.
    number = number * 10 + (in[i] - '0');
  }
  if (!ok) return StepProgress::failed(RfbError::UnsupportedVersion{trimmed(vt::base::utf8_lossy(in.first(12)))});
  // Any version from 3.8 up gives 8, exactly 3.7 gives 7, and anything else gives 3: a server at
  // 3.5 is answered as 3.3.
  minor_ = number >= 8 ? 8 : number == 7 ? 7 : 3;
  std::string reply = fmt::format("RFB 003.00{}\n", minor_);
  output_.insert(output_.end(), reply.begin(), reply.end());
  // A 3.3 server picks the security type itself as a 4-byte word; later versions send a list for
  // the client to choose from.
  state_ = minor_ == 3 ? RfbState::SecurityType : RfbState::SecurityTypes;
  return StepProgress::advanced(12);
}

StepProgress RfbSession::step_security_types(std::span<const uint8_t> in) {
  if (in.empty()) return StepProgress::incomplete();
  // A count of zero means the server refused the connection and a reason string follows.
  const std::size_t n = in[0];
  if (n == 0) {
    auto reason = read_reason_string(in, 1);
    if (!reason) return StepProgress::incomplete();
    if (!*reason) return StepProgress::failed(reason->error());
    return StepProgress::failed(RfbError::Refused{**reason});
  }
  if (in.size() < 1 + n) return StepProgress::incomplete();
  auto chosen = choose_security_type(in.subspan(1, n), settings_.username, settings_.password);
  if (!chosen) return StepProgress::failed(chosen.error());
  // The chosen type byte is sent before entering its state, as the server waits for it.
  output_.push_back(*chosen);
  if (auto e = select_security(*chosen); e.kind == StepProgress::Kind::Failed) return e;
  // select_security consumes nothing itself, so the list of 1 + n bytes is reported here.
  return StepProgress::advanced(1 + n);
}

StepProgress RfbSession::step_security_type(std::span<const uint8_t> in) {
  if (in.size() < 4) return StepProgress::incomplete();
  // Only the low byte of the 32-bit type is passed on.
  uint32_t type = be32(in.data());
  if (type == 0) {
    auto reason = read_reason_string(in, 4);
    if (!reason) return StepProgress::incomplete();
    if (!*reason) return StepProgress::failed(reason->error());
    return StepProgress::failed(RfbError::Refused{**reason});
  }
  if (auto e = select_security(static_cast<uint8_t>(type & 0xFF)); e.kind == StepProgress::Kind::Failed) return e;
  return StepProgress::advanced(4);
}

// Enters the state of a chosen security type; the caller reports what was consumed.
StepProgress RfbSession::select_security(uint8_t type) {
  switch (type) {
    case 1:
      security_type_ = type;
      // With no authentication, 3.8 still sends a SecurityResult; earlier versions go straight to
      // ClientInit.
      if (minor_ == 8) {
        state_ = RfbState::SecurityResult;
      } else {
        queue_client_init();
        state_ = RfbState::ServerInit;
      }
      return StepProgress::advanced(0);
    case 2:
      // The credentials are checked again here because a 3.3 server's chosen type bypasses
      // choose_security_type.
      if (settings_.password.empty()) return StepProgress::failed(RfbError::NeedsCredentials{CredentialKind::Password});
      security_type_ = type;
      state_ = RfbState::VncAuth;
      return StepProgress::advanced(0);
    case 30:
      if (settings_.username.empty() || settings_.password.empty())
        return StepProgress::failed(RfbError::NeedsCredentials{CredentialKind::UsernameAndPassword});
      security_type_ = type;
      state_ = RfbState::ArdAuth;
      return StepProgress::advanced(0);
    default:
      return StepProgress::failed(RfbError::NoSupportedAuth{{type}});
  }
}

// The server sends a 16-byte challenge, and the response computed from it and the password is
// queued as is.
StepProgress RfbSession::step_vnc_auth(std::span<const uint8_t> in) {
  if (in.size() < 16) return StepProgress::incomplete();
  auto response = auth::vnc_auth_response(settings_.password, in.first<16>());
  output_.insert(output_.end(), response.begin(), response.end());
  state_ = RfbState::SecurityResult;
  return StepProgress::advanced(16);
}

StepProgress RfbSession::step_ard_auth(std::span<const uint8_t> in) {
  if (in.size() < 4) return StepProgress::incomplete();
  const uint16_t generator = be16(in.data());
  // A 16-bit generator and key length are followed by two values of that length each.
  const std::size_t n = be16(in.data() + 2);
  // The length is bounded before waiting for its 2 * n bytes, so a huge length cannot hold the
  // feed waiting.
  if (n < limits::min_ard_key_length || n > limits::max_ard_key_length)
    return StepProgress::failed(RfbError::protocol("ARD key length"));
  if (in.size() < 4 + 2 * n) return StepProgress::incomplete();
  auth::ArdParams params{generator, {in.begin() + 4, in.begin() + 4 + static_cast<std::ptrdiff_t>(n)},
                         {in.begin() + 4 + static_cast<std::ptrdiff_t>(n),
                          in.begin() + 4 + 2 * static_cast<std::ptrdiff_t>(n)}};
  auto response = auth::ard_auth_response(params, settings_.username, settings_.password);
  if (!response) return StepProgress::failed(response.error());
  output_.insert(output_.end(), response->begin(), response->end());
  state_ = RfbState::SecurityResult;
  return StepProgress::advanced(4 + 2 * n);
}

StepProgress RfbSession::step_security_result(std::span<const uint8_t> in) {
  if (in.size() < 4) return StepProgress::incomplete();
  // A result of zero means success, and ClientInit goes out at once.
  if (be32(in.data()) == 0) {
    queue_client_init();
    state_ = RfbState::ServerInit;
    return StepProgress::advanced(4);
  }
  // Before 3.8 a failed result carries no reason string.
  if (minor_ != 8) return StepProgress::failed(RfbError::auth_failed("wrong credentials"));
  auto reason = read_reason_string(in, 4);
  if (!reason) return StepProgress::incomplete();
  if (!*reason) return StepProgress::failed(reason->error());
  // A server that gives no reason said only that the credentials were wrong.
  return StepProgress::failed(RfbError::auth_failed(reason->value().empty() ? std::string("wrong credentials") : **reason));
}

// ClientInit is a single byte, the shared flag.
void RfbSession::queue_client_init() { output_.push_back(settings_.shared ? 1 : 0); }

StepProgress RfbSession::step_server_init(std::span<const uint8_t> in, Framebuffer& fb) {
  // ServerInit's fixed part is 24 bytes: width and height first, the name length at offset 20, and
  // the server's pixel format in between, which is not read.
  if (in.size() < 24) return StepProgress::incomplete();
  const uint16_t width = be16(in.data());
  const uint16_t height = be16(in.data() + 2);
  const uint32_t name_len = be32(in.data() + 20);
  // The name length is bounded before waiting for the name.
  if (name_len > limits::max_reason_length)
    return StepProgress::failed(RfbError::protocol(fmt::format("length too large ({} bytes)", name_len)));
  if (in.size() < 24 + std::size_t{name_len}) return StepProgress::incomplete();
  if (auto e = check_screen_size(width, height)) return StepProgress::failed(std::move(*e));
  fb.resize(width, height);
  RfbServerInfo info{vt::base::utf8_lossy(in.subspan(24, name_len)), fmt::format("3.{}", minor_), width, height,
                     security_type_};
  server_info_ = info;
  state_ = RfbState::MessageType;
  // The pixel format, the encodings and a full non-incremental request go out in this order, so
  // every rectangle after them is in the format the decoders expect.
  put_set_pixel_format(output_, pixel_format(settings_.sixteen_bit));
  put_set_encodings(output_, settings_.encodings);
  put_update_request(output_, false, 0, 0, width, height);
  events_.push_back(RfbSessionEvent::Connected{std::move(info)});
  return StepProgress::advanced(24 + std::size_t{name_len});
}

PixelRect RfbSession::request_rect(uint32_t width, uint32_t height) const {
  // The region is cut to the screen: x 100 and width 500 on a width of 400 give x 100 and width
  // 300.
  if (region_) {
    uint32_t right = std::min(sat_add(region_->x, region_->width), width);
    uint32_t bottom = std::min(sat_add(region_->y, region_->height), height);
    if (region_->x < right && region_->y < bottom)
      return PixelRect{region_->x, region_->y, right - region_->x, bottom - region_->y};
  }
  // With no region, or one wholly off the screen, the whole screen is requested.
  return PixelRect{0, 0, width, height};
}

void RfbSession::request_update(bool incremental, uint32_t width, uint32_t height) {
  PixelRect r = request_rect(width, height);
  put_update_request(output_, incremental, r.x, r.y, r.width, r.height);
}

void RfbSession::queue_pointer(int32_t x, int32_t y, uint8_t buttons) {
  // Input is dropped before the connected phase and after a failure.
  if (!connected_phase() || error_) return;
  uint32_t w, h;
  {
    auto fb = framebuffer_->lock();
    w = fb->width();
    h = fb->height();
  }
  // Coordinates are clamped to the screen and to 16 bits: -5 gives 0, 2000 on a width of 1920
  // gives 1919, and any value on an empty screen gives 0.
  auto clamp = [](int32_t v, uint32_t size) -> uint16_t {
    if (v < 0) return 0;
    uint32_t top = std::min<uint32_t>(size == 0 ? 0 : size - 1, 65535);
    return static_cast<uint16_t>(std::min(static_cast<uint32_t>(v), top));
  };
  put_pointer_event(output_, buttons, clamp(x, w), clamp(y, h));
}

// The keysym is sent unchanged, with down for a press and up for a release.
void RfbSession::queue_key(uint32_t keysym, bool down) {
  if (!connected_phase() || error_) return;
  put_key_event(output_, keysym, down);
}

// The text is converted to Latin-1 by put_client_cut_text.
void RfbSession::queue_clipboard(std::string_view text) {
  if (!connected_phase() || error_) return;
  put_client_cut_text(output_, text);
}

void RfbSession::set_region(std::optional<PixelRect> region) {
  if (!connected_phase() || error_) return;
  // An unchanged region queues no messages.
  if (region == region_) return;
  region_ = region;
  // The lock is held to the end of the function while the framebuffer size is read.
  auto fb = framebuffer_->lock();
  if (continuous_) {
    PixelRect r = request_rect(fb->width(), fb->height());
    put_enable_continuous_updates(output_, r.x, r.y, r.width, r.height);
  }
  // A non-incremental request makes the server send the whole new region, not only its changes.
  request_update(false, fb->width(), fb->height());
}

// The connected phase.

StepProgress RfbSession::step_message_type(std::span<const uint8_t> in, Framebuffer& fb) {
  // A message type byte picks the case; an unknown type fails the session, since its length cannot
  // be known.
  if (in.empty()) return StepProgress::incomplete();
  switch (in[0]) {
    case server_msg::framebuffer_update: {
      if (in.size() < 4) return StepProgress::incomplete();
      const uint16_t n = be16(in.data() + 2);
      // The next incremental request is queued at the start of each update when continuous updates
      // are off.
      if (!continuous_) request_update(true, fb.width(), fb.height());
      // 65535 marks an uncounted update, which ends only at LastRect; the current size is stored
      // to detect a resize.
      update_ = UpdateProgress{fb.width(), fb.height(), n != 65535, n};
      state_ = RfbState::RectHeader;
      return StepProgress::advanced(4);
    }
    case server_msg::set_colour_map_entries: {
      if (in.size() < 6) return StepProgress::incomplete();
      const uint16_t count = be16(in.data() + 4);
      if (count > 0) {
        // Entries are 6 bytes each and are skipped.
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
      // A negative length marks the extended clipboard form, whose absolute value is the number of
      // bytes to skip.
      if (length < 0) {
        // The extended clipboard form: skipped whole.
        skip_ = uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(length));
        state_ = RfbState::Skip;
        return StepProgress::advanced(8);
      }
      // Over-long text is skipped, so only that clipboard event is lost.
      if (static_cast<uint32_t>(length) > limits::max_cut_text) {
        skip_ = static_cast<uint64_t>(length);
        state_ = RfbState::Skip;
        return StepProgress::advanced(8);
      }
      const std::size_t len = static_cast<std::size_t>(length);
      // Text up to the limit is waited for whole before the event is queued.
      if (in.size() < 8 + len) return StepProgress::incomplete();
      events_.push_back(RfbSessionEvent::Clipboard{latin1_to_utf8(in.subspan(8, len))});
      return StepProgress::advanced(8 + len);
    }
    case server_msg::end_of_continuous_updates:
      // The first one enables continuous updates for the current request rectangle; later ones
      // change nothing.
      if (!continuous_) {
        continuous_ = true;
        PixelRect r = request_rect(fb.width(), fb.height());
        put_enable_continuous_updates(output_, r.x, r.y, r.width, r.height);
      }
      return StepProgress::advanced(1);
    case server_msg::server_fence: {
      if (in.size() < 9) return StepProgress::incomplete();
      const uint32_t flags = be32(in.data() + 4);
      const std::size_t p = in[8];
      if (in.size() < 9 + p) return StepProgress::incomplete();
      // A fence with the top flag bit set is echoed back with its payload and the low three flag
      // bits.
      if (flags & 0x80000000u) put_client_fence(output_, flags & 7u, in.subspan(9, p));
      return StepProgress::advanced(9 + p);
    }
    default:
      return StepProgress::failed(RfbError::UnsupportedMessage{in[0]});
  }
}

StepProgress RfbSession::step_skip(std::span<const uint8_t> in) {
  if (in.empty()) return StepProgress::incomplete();
  // At most skip_ bytes are dropped, so bytes of the next message are never skipped.
  const uint64_t n = std::min<uint64_t>(in.size(), skip_);
  skip_ -= n;
  if (skip_ == 0) state_ = RfbState::MessageType;
  return StepProgress::advanced(static_cast<std::size_t>(n));
}

StepProgress RfbSession::step_rect_header(std::span<const uint8_t> in, Framebuffer& fb) {
  // A counted update whose rectangles are all read is finished here without reading any bytes.
  if (update_.counted && update_.remaining == 0) {
    finish_update(fb);
    return StepProgress::advanced(0);
  }
  if (in.size() < 12) return StepProgress::incomplete();
  const uint32_t x = be16(in.data()), y = be16(in.data() + 2), w = be16(in.data() + 4), h = be16(in.data() + 6);
  const auto enc = static_cast<int32_t>(be32(in.data() + 8));
  // The count drops as each header is read, so zero means the last rectangle's header has been
  // seen.
  if (update_.counted) --update_.remaining;
  if (enc >= 0) encodings_seen_.insert(enc);
  // A failed check ends the session before any state for the rectangle is set.
  if (StepProgress check = check_rect(x, y, w, h, enc, fb.width(), fb.height());
      check.kind == StepProgress::Kind::Failed)
    return check;
  // LastRect ends an update at once, whatever its count said.
  if (enc == encoding::last_rect) {
    finish_update(fb);
    return StepProgress::advanced(12);
  }
  // Pseudo-encodings are negative; a pixel rectangle of no area changes nothing.
  if (enc >= 0 && w > 0 && h > 0) update_.pixels = true;
  // The header's rectangle and encoding are kept in rect_ for the data steps, with all progress
  // zeroed.
  rect_ = RectProgress{x, y, w, h, enc, 0, 0, 0, 0};
  state_ = RfbState::RectData;
  return StepProgress::advanced(12);
}

StepProgress RfbSession::step_rect_data(std::span<const uint8_t> in, Framebuffer& fb) {
  // Every call for a rectangle's data is dispatched by its encoding, including resumed RRE
  // subrectangles.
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
      // An encoding without a decoder fails the session, since its data length is unknown.
      return StepProgress::failed(RfbError::UnsupportedEncoding{rect_.encoding});
  }
}

StepProgress RfbSession::step_desktop_size(Framebuffer& fb) {
  // The new size comes from the rectangle header and is checked before the framebuffer is resized.
  if (auto e = check_screen_size(rect_.width, rect_.height)) return StepProgress::failed(std::move(*e));
  fb.resize(rect_.width, rect_.height);
  // A plain size change is reported as one screen at the origin covering the whole framebuffer.
  events_.push_back(RfbSessionEvent::Resized{{RfbScreen{0, 0, rect_.width, rect_.height, 0}}});
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(0);
}

StepProgress RfbSession::step_extended_desktop_size(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.size() < 4) return StepProgress::incomplete();
  const std::size_t count = in[0];
  const std::size_t size = 4 + 16 * count;
  if (in.size() < size) return StepProgress::incomplete();
  // The whole rectangle, count, padding and records, is consumed even when it is ignored.
  if (rect_.y != 0) {  // a refused or failed layout change
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(size);
  }
  std::vector<RfbScreen> screens = parse_screens(in.subspan(4, 16 * count));
  // The size is checked before the framebuffer is resized.
  if (auto e = check_screen_size(rect_.width, rect_.height)) return StepProgress::failed(std::move(*e));
  fb.resize(rect_.width, rect_.height);
  events_.push_back(RfbSessionEvent::Resized{std::move(screens)});
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(size);
}

void RfbSession::finish_update(Framebuffer& fb) {
  // The session goes back to reading message types whatever the update held.
  state_ = RfbState::MessageType;
  // A frame is an update that changed pixels: one of only a cursor, a size
  // change or other pseudo-rectangles is not a picture yet.
  if (update_.pixels) {
    ++update_counter_;
    fb.count_frame();
  }
  if (!fb.update_pending()) {
    // The pending flag is left for the framebuffer's reader to clear; until then no further update
    // events are queued.
    fb.set_update_pending(true);
    events_.push_back(RfbSessionEvent::FramebufferUpdated{update_counter_});
  }
  if (fb.width() != update_.start_width || fb.height() != update_.start_height) {
    // After a resize the region may no longer fit, so it is dropped and the whole new screen
    // requested.
    region_.reset();
    if (continuous_) put_enable_continuous_updates(output_, 0, 0, fb.width(), fb.height());
    request_update(false, fb.width(), fb.height());
  }
}

// Rectangle data: Raw, CopyRect, RRE and Hextile, Zlib, ZRLE and the Cursor
// pseudo-encoding, with server pixel conversion.

uint32_t RfbSession::server_pixel(const uint8_t* p) const {
  // Two bytes for sixteen-bit pixels, four otherwise, converted to 0xFFRRGGBB.
  return settings_.sixteen_bit ? rgb565_pixel(p[0], p[1]) : bgr_pixel(p);
}

// The bytes must hold w * h pixels of pixel_size() bytes, row after row.
void RfbSession::put_server_pixels(Framebuffer& fb, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                   std::span<const uint8_t> bytes) {
  if (settings_.sixteen_bit) {
    fb.put_rgb565(x, y, w, h, bytes);
  } else {
    fb.put_bgrx(x, y, w, h, bytes);
  }
}

// Raw pixels are written as soon as each is whole, so a feed that ends
// inside a row leaves at most part of one pixel behind.
StepProgress RfbSession::step_raw(std::span<const uint8_t> in, Framebuffer& fb) {
  // A Raw rectangle of no area has no data and ends at once.
  if (rect_.width == 0 || rect_.height == 0) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(0);
  }
  const std::size_t b = pixel_size();
  const uint64_t total = uint64_t{rect_.width} * rect_.height;
  // Example: width 10, 4-byte pixels, 7 done and 60 bytes in gives n = 15 pixels and end = 22.
  const uint64_t n = std::min<uint64_t>(in.size() / b, total - rect_.done);
  if (n == 0) return StepProgress::incomplete();
  const uint8_t* p = in.data();
  const uint64_t end = rect_.done + n;
  const auto first_row = static_cast<uint32_t>(rect_.done / rect_.width);
  for (uint64_t i = rect_.done; i < end;) {
    const auto row = static_cast<uint32_t>(i / rect_.width), col = static_cast<uint32_t>(i % rect_.width);
    const auto k = static_cast<uint32_t>(std::min<uint64_t>(rect_.width - col, end - i));
    // In that example the loop writes 3 pixels of row 0, then row 1 whole, then 2 pixels of row 2.
    if (col == 0 && k == rect_.width) {  // whole rows in one call
      const auto rows = static_cast<uint32_t>((end - i) / rect_.width);
      put_server_pixels(fb, rect_.x, rect_.y + row, rect_.width, rows, std::span<const uint8_t>(p, b * rows * k));
      p += b * rows * k;
      i += uint64_t{rows} * k;
      continue;
    }
    put_server_pixels(fb, rect_.x + col, rect_.y + row, k, 1, std::span<const uint8_t>(p, b * k));
    p += b * k;
    i += k;
  }
  const auto last_row = static_cast<uint32_t>((end - 1) / rect_.width);
  // Damage spans whole rows from the first row touched to the last.
  fb.add_damage(rect_.x, rect_.y + first_row, rect_.width, last_row - first_row + 1);
  rect_.done = end;
  if (end == total) state_ = RfbState::RectHeader;
  // n * b bytes are consumed; a trailing part pixel stays for the next feed.
  return StepProgress::advanced(static_cast<std::size_t>(n * b));
}

StepProgress RfbSession::step_copy_rect(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.size() < 4) return StepProgress::incomplete();
  // The source position comes from the data and the destination from the header, with one size for
  // both.
  fb.copy_rect(be16(in.data()), be16(in.data() + 2), rect_.x, rect_.y, rect_.width, rect_.height);
  fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(4);
}

StepProgress RfbSession::step_rre(std::span<const uint8_t> in, Framebuffer& fb) {
  const std::size_t b = pixel_size();
  std::size_t pos = 0;
  if (state_ == RfbState::RectData) {
    // The subrectangle count and background pixel must both be in before anything is drawn.
    if (in.size() < 4 + b) return StepProgress::incomplete();
    const uint32_t count = be32(in.data());
    // A count above the rectangle's pixel area fails the session.
    if (count > uint64_t{rect_.width} * rect_.height)
      return StepProgress::failed(RfbError::protocol("RRE subrectangle count"));
    // The background fills the whole rectangle, and damage covers it all at once.
    fb.fill_rect(rect_.x, rect_.y, rect_.width, rect_.height, server_pixel(in.data() + 4));
    fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
    rect_.subrects = count;
    rect_.done = 0;
    // RreSubrects marks the header as read, so a later feed resumes at the next subrectangle.
    state_ = RfbState::RreSubrects;
    pos = 4 + b;
  }
  const std::size_t sub = b + 8;
  // Each subrectangle is b + 8 bytes; a part one is left for the next feed.
  while (rect_.done < rect_.subrects && in.size() - pos >= sub) {
    const uint8_t* p = in.data() + pos;
    const uint32_t colour = server_pixel(p);
    const uint32_t sx = be16(p + b), sy = be16(p + b + 2), sw = be16(p + b + 4), sh = be16(p + b + 6);
    // Sums are taken in 64 bits; a subrectangle reaching outside the rectangle fails the session.
    if (uint64_t{sx} + sw > rect_.width || uint64_t{sy} + sh > rect_.height)
      return StepProgress::failed(RfbError::protocol("RRE subrectangle"));
    fb.fill_rect(rect_.x + sx, rect_.y + sy, sw, sh, colour);
    ++rect_.done;
    pos += sub;
  }
  if (rect_.done == rect_.subrects) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(pos);
  }
  // Nothing consumed means not even one whole subrectangle arrived.
  if (pos == 0) return StepProgress::incomplete();
  return StepProgress::advanced(pos);
}

StepProgress RfbSession::step_hextile(std::span<const uint8_t> in, Framebuffer& fb) {
  // Picks the template instance for the negotiated pixel size, once per call.
  return settings_.sixteen_bit ? step_hextile_as<true>(in, fb) : step_hextile_as<false>(in, fb);
}

template <bool Sixteen>
StepProgress RfbSession::step_hextile_as(std::span<const uint8_t> in, Framebuffer& fb) {
  // Edge tiles are smaller: height 20 gives 2 tile rows, the second 4 pixels high.
  const uint32_t cols = (rect_.width + 15) / 16, rows = (rect_.height + 15) / 16;
  const uint64_t tiles = uint64_t{cols} * rows;
  if (tiles == 0) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(0);
  }
  constexpr std::size_t b = Sixteen ? 2 : 4;
  std::size_t pos = 0;
  while (rect_.done < tiles) {
    const auto col = static_cast<uint32_t>(rect_.done % cols), row = static_cast<uint32_t>(rect_.done / cols);
    const uint32_t tx = rect_.x + col * 16, ty = rect_.y + row * 16;
    // tw and th are at most 16 and shrink for tiles at the right and bottom edges.
    const uint32_t tw = std::min<uint32_t>(16, rect_.width - col * 16), th = std::min<uint32_t>(16, rect_.height - row * 16);
    const std::size_t avail = in.size() - pos;
    if (avail < 1) break;
    const uint8_t* p = in.data() + pos;
    const uint8_t flags = p[0];
    if (flags & 1) {  // Raw
      // A raw tile is the flags byte plus tw * th pixels.
      const std::size_t size = 1 + std::size_t{tw} * th * b;
      if (avail < size) break;
      if (rect_.done == 0) fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
      put_server_pixels(fb, tx, ty, tw, th, std::span<const uint8_t>(p + 1, size - 1));
      pos += size;
      ++rect_.done;
      continue;
    }
    // The flags byte is followed by an optional background, an optional foreground, then an
    // optional count and subrectangles; each is counted only when its bit is set.
    std::size_t size = 1 + ((flags & 2) ? b : 0) + ((flags & 4) ? b : 0);
    std::size_t nsub = 0;
    const std::size_t sub_size = (flags & 16) ? b + 2 : 2;
    if (flags & 8) {
      // The count byte must be in before the full tile size is known.
      if (avail < size + 1) break;
      nsub = p[size];
      size += 1 + nsub * sub_size;
    }
    // Nothing of a tile is drawn until all of its bytes are in.
    if (avail < size) break;
    if (rect_.done == 0) fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
    std::size_t q = 1;
    if (flags & 2) {
      // Without bit 2 the tile keeps the background from the previous tile of this rectangle.
      rect_.background = pixel_at<Sixteen>(p + q);
      q += b;
    }
    // A tile inside the framebuffer (always, for a checked rectangle) is
    // filled in place; subrectangles are clamped to the tile.
    const bool inside = uint64_t{tx} + tw <= fb.width() && uint64_t{ty} + th <= fb.height();
    // An inside tile is written through a direct pointer to its top-left pixel, rows stride pixels
    // apart.
    uint32_t* const first = inside ? fb.row(tx, ty) : nullptr;
    const std::size_t stride = fb.width();
    auto fill = [&](uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh, uint32_t colour) {
      // A tile not wholly inside the framebuffer goes through fb.fill_rect instead of the direct
      // pointer.
      if (!inside) return fb.fill_rect(tx + sx, ty + sy, sw, sh, colour);
      fill_small(first + sy * stride + sx, stride, sw, sh, colour | 0xFF000000u);
    };
    fill(0, 0, tw, th, rect_.background);
    if (flags & 4) {
      // The foreground is read after the background fill, in the order its bytes follow.
      rect_.foreground = pixel_at<Sixteen>(p + q);
      q += b;
    }
    if (flags & 8) {
      ++q;  // the count
      for (std::size_t i = 0; i < nsub; ++i) {
        uint32_t colour = rect_.foreground;
        if (flags & 16) {
          colour = pixel_at<Sixteen>(p + q);
          q += b;
        }
        // x and y sit in the first byte, width minus one and height minus one in the second: 0x23
        // then 0x10 give x 2, y 3, width 2, height 1.
        const uint32_t sx = p[q] >> 4, sy = p[q] & 15, sw = (p[q + 1] >> 4) + 1u, sh = (p[q + 1] & 15) + 1u;
        q += 2;
        // A subrectangle starting outside the tile is skipped and one running past it is cut to
        // fit.
        if (sx >= tw || sy >= th) continue;
        fill(sx, sy, std::min(sw, tw - sx), std::min(sh, th - sy), colour);
      }
    }
    pos += size;
    ++rect_.done;
  }
  if (rect_.done == tiles) {
    state_ = RfbState::RectHeader;
    return StepProgress::advanced(pos);
  }
  // Nothing consumed means not even one whole tile arrived.
  if (pos == 0) return StepProgress::incomplete();
  return StepProgress::advanced(pos);
}

StepProgress RfbSession::step_zlib(std::span<const uint8_t> in, Framebuffer& fb) {
  // A Zlib rectangle is a 4-byte length and that many compressed bytes, decoded only once all of
  // them are in.
  if (in.size() < 4) return StepProgress::incomplete();
  const uint32_t len = be32(in.data());
  // The length is bounded before waiting for the data.
  if (len > limits::max_compressed_length)
    return StepProgress::failed(RfbError::protocol(fmt::format("length too large ({} bytes)", len)));
  if (in.size() < 4 + std::size_t{len}) return StepProgress::incomplete();
  // The inflated data must be exactly the rectangle's pixels: 10 by 4 at 4-byte pixels is 160
  // bytes, and any other size fails.
  const std::size_t size = std::size_t{rect_.width} * rect_.height * pixel_size();
  auto pixels = inflate_capped(*zlib_stream_, in.subspan(4, len), true, size, size);
  if (!pixels) return StepProgress::failed(pixels.error());
  if (pixels->size() != size) return StepProgress::failed(RfbError::protocol("unexpected Zlib size"));
  put_server_pixels(fb, rect_.x, rect_.y, rect_.width, rect_.height, *pixels);
  zlib_stream_->release_large();
  fb.add_damage(rect_.x, rect_.y, rect_.width, rect_.height);
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(4 + std::size_t{len});
}

StepProgress RfbSession::step_zrle(std::span<const uint8_t> in, Framebuffer& fb) {
  bool finished = false;
  // step_zrle_data decodes the rectangle in pieces across calls and sets finished when its last
  // piece is done.
  StepProgress progress = step_zrle_data(*zrle_stream_, rect_, in, fb, settings_.sixteen_bit, finished);
  if (finished) state_ = RfbState::RectHeader;
  return progress;
}

StepProgress RfbSession::step_cursor(std::span<const uint8_t> in) {
  // A cursor is its pixels, then a mask with one bit per pixel and each row padded to whole bytes:
  // a 10 by 2 cursor has 2 mask bytes per row, 4 in all.
  const std::size_t pixels = std::size_t{rect_.width} * rect_.height * pixel_size();
  const std::size_t mask = std::size_t{(rect_.width + 7) / 8} * rect_.height;
  // The whole cursor is waited for before it is decoded and queued as an event.
  if (in.size() < pixels + mask) return StepProgress::incomplete();
  events_.push_back(RfbSessionEvent::Cursor{decode_cursor(in.first(pixels), in.subspan(pixels, mask), rect_.width,
                                                          rect_.height, rect_.x, rect_.y, settings_.sixteen_bit)});
  state_ = RfbState::RectHeader;
  return StepProgress::advanced(pixels + mask);
}

}  // namespace vt::rfb
