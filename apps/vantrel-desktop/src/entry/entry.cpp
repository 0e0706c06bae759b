/*
 * Parses the arguments, prints any error followed by the usage text to stderr and exits with 2,
 * then runs exactly one mode and returns that mode's result as the exit code.
 */
#include "entry/entry.h"

#include <cstdio>
#include <vector>

#include "app/window.h"
#include "command_line/usage.h"
#include "headless/console_text.h"
#include "headless/headless_host.h"
#include "headless/headless_vnc.h"
#include "headless/probe_mode.h"
#include "vt/base/console_out.h"
#include "vt/media/ffmpeg_shim.h"
#include "vt/platform/console.h"

namespace vt::app {

Mode choose_mode(const Options& options) {
  // The order of checks decides the mode: --discover wins over --headless, and --vnc without
  // --headless opens the window.
  if (options.discover) return Mode::DiscoveryProbe;
  if (options.headless && options.vnc) return Mode::HeadlessVnc;
  if (options.headless) return Mode::HeadlessHost;
  return Mode::Window;
}

int run_main(std::span<const std::string> args) {
  platform::attach_parent_console();
  auto options = parse_args(args);
  if (!options) {
    const std::string& error = options.error();
    // The error may quote an argument, and a launch link can come from a web page.
    if (!error.empty()) (void)base::write_text(stderr, "Vantrel: " + outside_text(error) + "\n");
    (void)base::write_text(stderr, std::string(usage_text()) + "\n");
    std::fflush(stderr);
    return 2;
  }
  media::ffmpeg_set_log_level(16);  // errors only
  switch (choose_mode(*options)) {
    case Mode::DiscoveryProbe: return run_discovery_probe(*options);
    case Mode::HeadlessVnc: return run_headless_vnc(*options);
    case Mode::HeadlessHost: return run_headless(*options);
    case Mode::Window: return run_window(*options);
  }
  // Reached only when the Mode value is none of the four enumerators.
  return 1;
}

int program_main(int argc, char** argv) {
  return run_main(platform::program_arguments(argc, argv));
}

}  // namespace vt::app
