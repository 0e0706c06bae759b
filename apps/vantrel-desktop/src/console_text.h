#pragma once
// What the modes without a window share for their console lines and their
// time limit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::app {

// now + seconds, or the latest time point when that can't be represented.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, uint64_t seconds);

// A text in quoted form: between double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace vt::app
