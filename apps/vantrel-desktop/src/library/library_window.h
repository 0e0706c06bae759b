#pragma once
// The library window: the saved computers, the discovered and tailnet
// sections, the library menu and the sheets drawn over it.
#include <memory>
#include <optional>

#include "library/library_view.h"
#include "text/text_tables.h"
#include "vt/store/computer.h"
#include "vt/store/desktop_store.h"

namespace vt::app {

// Draws the library window into the current ImGui window; may fill
// `pending_connect`, open the editor, set the pending delete or open a sheet.
void library_panel_ui(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language);

// A save of the library or the secrets that failed anywhere (an edit, a
// setting, a session's change, a Tailscale link) becomes the error line's
// text, with its file's path; called on every frame of the library window.
void show_failed_saves(LibraryView& view);

}  // namespace vt::app
