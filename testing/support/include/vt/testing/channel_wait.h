#pragma once
// Waiting in tests for a value on a channel that satisfies a condition.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "vt/base/channel.h"

namespace vt::testing {

namespace detail {
template <typename T, typename Rx>
std::optional<T> wait_for(Rx& rx, const std::function<bool(const T&)>& pred, std::chrono::milliseconds timeout,
                          std::vector<T>* seen) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto v = rx.recv_timeout(std::chrono::milliseconds(20));
    if (!v) {
      if (v.error() == base::RecvError::Disconnected) return std::nullopt;
      continue;
    }
    if (seen) seen->push_back(*v);
    if (pred(*v)) return *v;
  }
  return std::nullopt;
}
}  // namespace detail

// Takes values until one satisfies `pred` (returned), the time is up or every
// sender is gone (none). Every value taken is appended to `seen` when given.
template <typename T>
std::optional<T> wait_for(base::Receiver<T>& rx, const std::function<bool(const T&)>& pred,
                          std::chrono::milliseconds timeout, std::vector<T>* seen = nullptr) {
  return detail::wait_for<T>(rx, pred, timeout, seen);
}

// The same for any other receiver with `value_type` and `recv_timeout` (a
// session's coalescing event queue).
template <typename Rx>
  requires requires { typename Rx::value_type; }
std::optional<typename Rx::value_type> wait_for(Rx& rx, const std::function<bool(const typename Rx::value_type&)>& pred,
                                                std::chrono::milliseconds timeout,
                                                std::vector<typename Rx::value_type>* seen = nullptr) {
  return detail::wait_for<typename Rx::value_type>(rx, pred, timeout, seen);
}

// A condition for wait_for: the value (an event variant with is<T>()) holds T.
template <typename T>
auto is() {
  return [](const auto& value) { return value.template is<T>(); };
}

}  // namespace vt::testing
