#pragma once
// "--discover": runs network discovery for a fixed time without a window and
// reports on standard output what it found; the result is the exit code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_line/options.h"
#include "vt/store/directory_rows.h"

namespace vt::discovery {

// Polls discovery every 200 ms for at most `seconds` until a host offering the
// Selka service (named `expect_name` exactly, when given) is seen with no
// subnet scan running; prints the "Searching", "found: " and verdict lines.
// 0 when such a host was seen, else 1.
int run_discover(uint64_t seconds, const std::optional<std::string>& expect_name);

// One "found: " line (without its line feed).
std::string found_line(const vt::store::DirectoryRow& row);

}  // namespace vt::discovery

namespace vt::app {

int run_discovery_probe(const Options& options);

}  // namespace vt::app
