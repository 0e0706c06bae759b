/*
 * Pure helpers for the host view: whether input is taken, the even pixel size to ask of the host,
 * and a debounce that releases a new remote size only after it has stayed the same for
 * `kResizeSettle`. The debounce keeps its timer in the window's pending fields between frames.
 */
#include "views/host_input.h"

#include <algorithm>
#include <cmath>

namespace vt::app {
namespace {

uint16_t clamp_size(float v) {
  if (!(v > 0)) return 0;  // also not a number
  // Rounds to the nearest integer and caps at 65535, so 1000.6 becomes 1001.
  return static_cast<uint16_t>(std::min(std::lround(v), 65535L));
}

}  // namespace

bool input_allowed(const HostSessionWindow& w) { return !w.closed_text && !w.pairing_code && w.stream_info; }

client::Viewport requested_size(float width, float height, float pixels_per_point) {
  // Clearing bit 0 rounds down to even: 1201 becomes 1200, while 1202 stays.
  const auto even = [](uint16_t v) { return static_cast<uint16_t>(v & 0xFFFEU); };
  return {even(clamp_size(width * pixels_per_point)), even(clamp_size(height * pixels_per_point))};
}

ResizeStep remote_resize_step(HostSessionWindow& w, client::Viewport size, Clock::time_point now) {
  if (size.width == 0 || size.height == 0 || size == w.remote_size) {
    w.pending_since.reset();
    return {};
  }
  if (w.pending_since && w.pending_remote_size == size) {
    // A clock that went backwards counts as no wait, not a negative one.
    const auto waited = now < *w.pending_since ? Clock::duration::zero() : now - *w.pending_since;
    if (waited >= kResizeSettle) {
      w.remote_size = size;
      w.pending_since.reset();
      w.pending_remote_size.reset();
      return {size, false};
    }
    return {std::nullopt, true};
  }
  w.pending_remote_size = size;
  w.pending_since = now;
  return {std::nullopt, true};
}

}  // namespace vt::app
