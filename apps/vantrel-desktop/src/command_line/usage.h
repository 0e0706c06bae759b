#pragma once
#include <string_view>

namespace vt::app {

// The command-line usage text: 44 lines, no line break after the last.
std::string_view usage_text();

}  // namespace vt::app
