#pragma once
// Process entry: reads the command line and runs one of the four modes.
#include <span>
#include <string>
#include <string_view>

#include "command_line/options.h"

namespace vt::app {

enum class Mode { Window, HeadlessHost, HeadlessVnc, DiscoveryProbe };

// "--discover" first, then "--headless" with "--vnc", then "--headless", else the window.
Mode choose_mode(const Options& options);

// The arguments without argument 0; returns the exit code: 0 success, 1 a failed
// check or start, 2 a command-line error or help.
int run_main(std::span<const std::string> args);

// main() of the `vantrel` program.
int program_main(int argc, char** argv);

}  // namespace vt::app
