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
#include <vector>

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

// The bytes of the picture that "--clipboard-image" names: a regular file of
// at most `max_bytes` (a clipboard picture's limit); anything else (missing,
// a folder, a FIFO or device such as /dev/zero, larger) is an error that says
// why.
std::expected<std::vector<uint8_t>, std::string> read_clipboard_image(const std::filesystem::path& path,
                                                                      std::size_t max_bytes);

}  // namespace vt::app
