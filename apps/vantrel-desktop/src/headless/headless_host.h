#pragma once
// The headless host test ("--headless --connect HOST[:PORT]"): one host
// session without a window for a fixed time, checked end to end; its result
// is the exit code (0 every requested check passed, 1 otherwise).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_line/options.h"
#include "headless/console_text.h"
#include "vt/media/probe.h"

namespace vt::app {

int run_headless(const Options& options);

// "12.3 ms", or an em dash when there is no value.
std::string format_value_or_dash(std::optional<double> value);

// The folder `name` in the temporary folder, created with mode 0700 when
// missing. A link, a file or a folder owned by another user at that name is
// refused (the temporary folder is shared).
std::expected<std::filesystem::path, std::string> private_temp_folder(std::string_view name);

}  // namespace vt::app
