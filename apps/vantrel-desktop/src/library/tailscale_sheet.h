#pragma once
// The Tailscale sheet: links the library to the user's tailnet with an OAuth
// client or an API access token, shows whether Tailscale is on for this PC,
// the link's progress and errors, and for a linked tailnet Refresh and Unlink.
//
// Drawn once per frame on the GUI thread while the sheet is open; the link and
// refresh fetches run on the Tailscale state's threads and are seen here
// through a status copy taken each frame. The linked credential reaches the
// secrets through the state itself the moment a link completes (also after
// the sheet was closed); the sheet also writes it when it differs, and Unlink
// removes it at once.
#include <optional>
#include <string>

#include "library/library_view.h"
#include "text/text_tables.h"
#include "vt/discovery/tailscale_state.h"
#include "vt/store/tailscale.h"

namespace vt::app {

// The credential the form makes: both OAuth texts, or the token, trimmed of
// Unicode white space and not empty; none otherwise.
std::optional<store::Credential> candidate_credential(const TailscaleForm& form);

// The text the sheet shows for a failed fetch.
std::string tailscale_error_text(Language language, const discovery::TailscaleError& error);
// The text for a fault of the state itself (a failed lock or thread).
std::string tailscale_fault_text(Language language, discovery::TailscaleFault fault);

// One frame of the sheet over the current window; true when "Done" closed it.
bool show_tailscale_sheet(Language language, TailscaleForm& form, const discovery::TailscaleHandle& state,
                          const SharedSecrets& secrets, const RepaintHook& repaint);

}  // namespace vt::app
