#pragma once
// The sample library and directory of "--demo": kept in memory, never written.
#include <cstdint>
#include <string_view>

#include "text/text_tables.h"
#include "vt/store/directory.h"
#include "vt/store/library.h"

namespace vt::app {

// The three sample computers (the second one's name in `language`), with
// last-connected times relative to `now` (Unix seconds).
store::Library sample_library(Language language, int64_t now);
// What discovery reports in the sample mode: two own-protocol services, one
// VNC service and one subnet-scan hit; unnamed VNC hosts get UI text 33.
store::Directory sample_directory(Language language);
// One sample DNS-SD entry: the name, one IPv4 address, the port and the TXT
// entry "p" when a platform is given.
store::BrowsedService demo_computer_entry(std::string_view name, std::string_view ipv4, uint16_t port,
                                          std::optional<std::string_view> platform);

}  // namespace vt::app
