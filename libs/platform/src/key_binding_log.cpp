/*
 * Keeps the keysyms each key code was last bound to by ChangeKeyboardMapping requests and copies
 * them into a ring of 64 entries at each press of such a key. A reader waits on a condition
 * variable until the press it asks about arrives. One mutex guards all state.
 */
#include "key_binding_log.h"

#include <cstring>

namespace vt::platform {

namespace {

// The X11 core opcode of ChangeKeyboardMapping, and the Shift bit of a modifier state.
constexpr uint8_t kChangeKeyboardMapping = 100;
constexpr unsigned kShiftMask = 0x1;

uint32_t u32_at(std::span<const uint8_t> bytes, std::size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

}  // namespace

void KeyBindingLog::mapping_request(std::span<const uint8_t> request) {
  // reqType, keyCodes, length, firstKeyCode, keySymsPerKeyCode, 2 unused,
  // then keyCodes * keySymsPerKeyCode keysyms.
  constexpr std::size_t kHeader = 8;
  if (request.size() < kHeader || request[0] != kChangeKeyboardMapping) return;
  const std::size_t codes = request[1];
  const std::size_t first = request[4];
  const std::size_t per = request[5];
  // Example: 2 key codes with 3 keysyms each need 8 + 2*3*4 = 32 bytes. Shorter requests and zero
  // keysyms per code are ignored whole; codes past 255 are skipped.
  if (per == 0 || request.size() < kHeader + codes * per * 4) return;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < codes && first + i < bound_.size(); ++i) {
    std::vector<uint32_t>& syms = bound_[first + i];
    syms.clear();
    for (std::size_t j = 0; j < per; ++j) syms.push_back(u32_at(request, kHeader + (i * per + j) * 4));
    while (!syms.empty() && syms.back() == 0) syms.pop_back();
    ever_bound_[first + i] = true;
  }
}

void KeyBindingLog::key_press(uint8_t key_code, uint32_t time) {
  {
    std::lock_guard lock(mutex_);
    if (!ever_bound_[key_code]) return;
    // The press keeps a copy of the binding, so a later rebinding does not change its answer.
    Press p{key_code, time, bound_[key_code], false};
    if (presses_.size() < kPresses) {
      presses_.push_back(std::move(p));
    } else {
      // When the ring is full, next_ points at the oldest press, which is overwritten.
      presses_[next_] = std::move(p);
    }
    next_ = (next_ + 1) % kPresses;
  }
  logged_.notify_all();
}

void KeyBindingLog::clear() {
  std::lock_guard lock(mutex_);
  for (auto& syms : bound_) syms.clear();
  ever_bound_.fill(false);
  presses_.clear();
  next_ = 0;
}

std::optional<uint32_t> KeyBindingLog::keysym_of_press(uint8_t key_code, uint32_t time, unsigned state,
                                                       std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!ever_bound_[key_code]) return std::nullopt;
  Press* found = nullptr;
  const auto find = [&] {
    // Oldest first: the ring from `next_` on.
    for (std::size_t i = 0; i < presses_.size(); ++i) {
      Press& p = presses_[(next_ + i) % presses_.size()];
      if (!p.answered && p.key_code == key_code && p.time == time) {
        found = &p;
        return true;
      }
    }
    return false;
  };
  // The predicate reruns on each key_press notification; the call gives none if `wait` passes with
  // no match.
  if (!logged_.wait_for(lock, wait, find)) return std::nullopt;
  found->answered = true;
  const std::vector<uint32_t>& syms = found->keysyms;
  if (syms.empty()) return std::nullopt;
  // Example: syms {a, A} with Shift gives A; without Shift, or when the second keysym is zero, it
  // gives a.
  if ((state & kShiftMask) != 0 && syms.size() > 1 && syms[1] != 0) return syms[1];
  return syms[0] != 0 ? std::optional(syms[0]) : std::nullopt;
}

}  // namespace vt::platform
