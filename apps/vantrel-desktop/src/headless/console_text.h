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

// Every console line that shows text from outside (names and texts of a
// host, a VNC server, the network; file names and paths made from them) goes
// through one of these two, so that no control or bidirectional formatting
// character of theirs reaches the user's terminal.
//
// A text in quoted form: between double quotes, with quotes, backslashes,
// control and bidirectional formatting characters escaped.
std::string debug_quoted(std::string_view text);
// A text in plain form, its control and bidirectional formatting characters
// escaped the same way.
std::string outside_text(std::string_view text);

}  // namespace vt::app
