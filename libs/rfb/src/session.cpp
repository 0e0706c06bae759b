// RfbSession: construction, the feed loop, the handshake up to ServerInit, and
// the client operations.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "session_internal.h"
#include "vt/base/utf8.h"
#include "vt/rfb/auth/sign_in.h"
#include "vt/rfb/config.h"
#include "vt/rfb/limits.h"

namespace vt::rfb {
namespace {

using StepProgress = RfbSession::StepProgress;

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
  if (in.size() < offset + 4) return std::nullopt;
  uint32_t len = be32(in.data() + offset);
  if (len > limits::max_reason_length)
    return std::unexpected(RfbError::protocol(fmt::format("length too large ({} bytes)", len)));
  if (in.size() < offset + 4 + len) return std::nullopt;
  auto text = in.subspan(offset + 4, len);
  while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
  return vt::base::utf8_lossy(text);
}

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
  return std::unexpected(RfbError::NoSupportedAuth{std::vector<uint8_t>(offered.begin(), offered.end())});
}

uint32_t sat_add(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

}  // namespace

std::optional<RfbError> check_screen_size(uint32_t width, uint32_t height) {
  if (width > limits::max_screen_side || height > limits::max_screen_side ||
      uint64_t{width} * height > limits::max_screen_pixels)
    return RfbError::protocol(fmt::format("implausible screen size ({}\u00d7{})", width, height));
  return std::nullopt;
}

RfbSession::RfbSession(RfbSessionSettings settings)
    : settings_(std::move(settings)),
      framebuffer_(std::make_shared<LockedFramebuffer>()),
      zlib_stream_(std::make_unique<InflateStream>()),
      zrle_stream_(std::make_unique<InflateStream>()) {}

RfbSession::~RfbSession() = default;

std::size_t RfbSession::run_steps(std::span<const uint8_t> data, std::optional<RfbError>& failure,
                                  const std::atomic<bool>* interrupt) {
  std::size_t total = 0;
  for (;;) {
    if (interrupt != nullptr && interrupt->load(std::memory_order_relaxed)) {
      failure = RfbError::Closed{};
      break;
    }
    // The framebuffer is locked for one step at a time, and no step does more
    // than a bounded piece of work (a ZRLE rectangle is decoded in pieces), so
    // its readers never wait long for a decoder.
    StepProgress s;
    {
      auto fb = framebuffer_->lock();
      s = step(data.subspan(total), *fb);
    }
    if (s.kind == StepProgress::Kind::Failed) {
      failure = std::move(s.error);
      break;
    }
    if (s.kind == StepProgress::Kind::Incomplete) break;
    total += s.consumed;
  }
  return total;
}

std::expected<void, RfbError> RfbSession::feed(std::span<const uint8_t> bytes, const std::atomic<bool>* interrupt) {
  if (error_) return std::unexpected(*error_);
  std::optional<RfbError> failure;
  {
    // A unit held back from an earlier feed is completed in the buffer, which
    // takes new bytes in growing portions (at least doubling it, so each byte
    // is copied at most a few times); once the steps are past the held bytes
    // they go on reading the caller's bytes directly.
    std::size_t taken = 0;  // bytes of `bytes` appended to the buffer
    while (!input_.empty() && !failure) {
      if (taken == bytes.size()) return {};
      const std::size_t held = input_.size();
      const std::size_t add = std::min(bytes.size() - taken, std::max<std::size_t>(held, 4096));
      input_.insert(input_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken + add));
      taken += add;
      const std::size_t used = run_steps(input_, failure, interrupt);
      if (used >= held) {
        // Unconsumed bytes in the buffer are the caller's, from here on.
        taken -= input_.size() - used;
        input_.clear();
        break;
      }
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (!failure) {
      const auto rest = bytes.subspan(taken);
      const std::size_t used = run_steps(rest, failure, interrupt);
      if (!failure) input_.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
    }
  }
  if (failure) {
    input_.clear();
    error_ = *failure;
    return std::unexpected(std::move(*failure));
  }
  return {};
}

Bytes RfbSession::take_output() {
  Bytes out;
  out.swap(output_);
  return out;
}

std::optional<RfbSessionEvent> RfbSession::pop_event() {
  if (events_.empty()) return std::nullopt;
  RfbSessionEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::vector<int32_t> RfbSession::take_encodings_seen() {
  std::vector<int32_t> out(encodings_seen_.begin(), encodings_seen_.end());
  encodings_seen_.clear();
  return out;
}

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
  return StepProgress::failed(RfbError::protocol("invalid state"));
}

StepProgress RfbSession::step_version(std::span<const uint8_t> in) {
  if (in.size() < 12) return StepProgress::incomplete();
  static constexpr char prefix[] = "RFB 003.";
  bool ok = std::equal(prefix, prefix + 8, in.begin()) && in[11] == '\n';
  unsigned number = 0;
  for (std::size_t i = 8; ok && i < 11; ++i) {
    if (in[i] < '0' || in[i] > '9') ok = false;
    number = number * 10 + (in[i] - '0');
  }
  if (!ok) return StepProgress::failed(RfbError::UnsupportedVersion{trimmed(vt::base::utf8_lossy(in.first(12)))});
  minor_ = number >= 8 ? 8 : number == 7 ? 7 : 3;
  std::string reply = fmt::format("RFB 003.00{}\n", minor_);
  output_.insert(output_.end(), reply.begin(), reply.end());
  state_ = minor_ == 3 ? RfbState::SecurityType : RfbState::SecurityTypes;
  return StepProgress::advanced(12);
}

StepProgress RfbSession::step_security_types(std::span<const uint8_t> in) {
  if (in.empty()) return StepProgress::incomplete();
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
  output_.push_back(*chosen);
  if (auto e = select_security(*chosen); e.kind == StepProgress::Kind::Failed) return e;
  return StepProgress::advanced(1 + n);
}

StepProgress RfbSession::step_security_type(std::span<const uint8_t> in) {
  if (in.size() < 4) return StepProgress::incomplete();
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
      if (minor_ == 8) {
        state_ = RfbState::SecurityResult;
      } else {
        queue_client_init();
        state_ = RfbState::ServerInit;
      }
      return StepProgress::advanced(0);
    case 2:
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
  const std::size_t n = be16(in.data() + 2);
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
  if (be32(in.data()) == 0) {
    queue_client_init();
    state_ = RfbState::ServerInit;
    return StepProgress::advanced(4);
  }
  if (minor_ != 8) return StepProgress::failed(RfbError::auth_failed("wrong credentials"));
  auto reason = read_reason_string(in, 4);
  if (!reason) return StepProgress::incomplete();
  if (!*reason) return StepProgress::failed(reason->error());
  // A server that gives no reason said only that the credentials were wrong.
  return StepProgress::failed(RfbError::auth_failed(reason->value().empty() ? std::string("wrong credentials") : **reason));
}

void RfbSession::queue_client_init() { output_.push_back(settings_.shared ? 1 : 0); }

StepProgress RfbSession::step_server_init(std::span<const uint8_t> in, Framebuffer& fb) {
  if (in.size() < 24) return StepProgress::incomplete();
  const uint16_t width = be16(in.data());
  const uint16_t height = be16(in.data() + 2);
  const uint32_t name_len = be32(in.data() + 20);
  if (name_len > limits::max_reason_length)
    return StepProgress::failed(RfbError::protocol(fmt::format("length too large ({} bytes)", name_len)));
  if (in.size() < 24 + std::size_t{name_len}) return StepProgress::incomplete();
  if (auto e = check_screen_size(width, height)) return StepProgress::failed(std::move(*e));
  fb.resize(width, height);
  RfbServerInfo info{vt::base::utf8_lossy(in.subspan(24, name_len)), fmt::format("3.{}", minor_), width, height,
                     security_type_};
  server_info_ = info;
  state_ = RfbState::MessageType;
  put_set_pixel_format(output_, pixel_format(settings_.sixteen_bit));
  put_set_encodings(output_, settings_.encodings);
  put_update_request(output_, false, 0, 0, width, height);
  events_.push_back(RfbSessionEvent::Connected{std::move(info)});
  return StepProgress::advanced(24 + std::size_t{name_len});
}

PixelRect RfbSession::request_rect(uint32_t width, uint32_t height) const {
  if (region_) {
    uint32_t right = std::min(sat_add(region_->x, region_->width), width);
    uint32_t bottom = std::min(sat_add(region_->y, region_->height), height);
    if (region_->x < right && region_->y < bottom)
      return PixelRect{region_->x, region_->y, right - region_->x, bottom - region_->y};
  }
  return PixelRect{0, 0, width, height};
}

void RfbSession::request_update(bool incremental, uint32_t width, uint32_t height) {
  PixelRect r = request_rect(width, height);
  put_update_request(output_, incremental, r.x, r.y, r.width, r.height);
}

void RfbSession::queue_pointer(int32_t x, int32_t y, uint8_t buttons) {
  if (!connected_phase() || error_) return;
  uint32_t w, h;
  {
    auto fb = framebuffer_->lock();
    w = fb->width();
    h = fb->height();
  }
  auto clamp = [](int32_t v, uint32_t size) -> uint16_t {
    if (v < 0) return 0;
    uint32_t top = std::min<uint32_t>(size == 0 ? 0 : size - 1, 65535);
    return static_cast<uint16_t>(std::min(static_cast<uint32_t>(v), top));
  };
  put_pointer_event(output_, buttons, clamp(x, w), clamp(y, h));
}

void RfbSession::queue_key(uint32_t keysym, bool down) {
  if (!connected_phase() || error_) return;
  put_key_event(output_, keysym, down);
}

void RfbSession::queue_clipboard(std::string_view text) {
  if (!connected_phase() || error_) return;
  put_client_cut_text(output_, text);
}

void RfbSession::set_region(std::optional<PixelRect> region) {
  if (!connected_phase() || error_) return;
  if (region == region_) return;
  region_ = region;
  auto fb = framebuffer_->lock();
  if (continuous_) {
    PixelRect r = request_rect(fb->width(), fb->height());
    put_enable_continuous_updates(output_, r.x, r.y, r.width, r.height);
  }
  request_update(false, fb->width(), fb->height());
}

}  // namespace vt::rfb
