#pragma once
// The library window's sections of what discovery found and the user has not
// saved yet: "From Your Tailnet" (the linked tailnet's devices) and "On Your
// Network" (DNS-SD services and subnet-scan hits), each entry a framed row
// with an icon, a name, a subtitle and Connect; and the banner warning that
// Tailscale is off on this PC while computers are saved with a tailnet
// address. Connecting to an entry first stores it as a saved computer.
//
// GUI thread only. The rows come from a copy of the directory and from the
// Tailscale state, each taken under its own lock, and are kept in the view
// until the discovery generation, the library's revision or the tailnet's
// devices move; no lock is held while a row is drawn or while the library is
// written.
#include <cstdint>
#include <optional>
#include <string>

#include "library/computer_card.h"
#include "library/library_view.h"
#include "text/text_tables.h"
#include "vt/store/computer.h"
#include "vt/store/directory_rows.h"
#include "vt/store/tailscale.h"

namespace vt::app {

// What one discovered row shows.
struct DiscoveredRowLook {
  ComputerIcon icon = ComputerIcon::Pc;
  std::string name;
  std::string subtitle;
  std::optional<bool> online;  // none: no status dot
  bool operator==(const DiscoveredRowLook&) const = default;
};

DiscoveredRowLook network_row_look(const store::DirectoryRow& row, Language language);
DiscoveredRowLook tailnet_row_look(const store::Device& device, int64_t now);

// The view's rows, built again first when what they were built from moved:
// another discovery service or generation, the directory lock poisoned since,
// another library revision, another Tailscale state or devices revision.
const DiscoveredRows& update_discovered_rows(LibraryView& view);

// Not the sample mode, no tailnet address on this PC, and a saved computer
// without a DNS-SD name whose host is a tailnet host.
bool tailscale_off_banner_shown(const LibraryView& view);
// Draws the banner when it is shown; its "Tailscale…" opens the Tailscale sheet.
void tailscale_off_banner_ui(LibraryView& view, Language language);

// Draws the sections under the saved computers at `now` (Unix seconds);
// Connect stores the entry and fills `pending_connect`.
void discovered_sections(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language,
                         int64_t now);
void discovered_sections(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language);

}  // namespace vt::app
