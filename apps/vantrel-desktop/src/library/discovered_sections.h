#pragma once
// The library window's sections of computers found on the local network and
// in the linked tailnet.
#include <optional>

#include "library/library_view.h"
#include "text_tables.h"
#include "vt/store/computer.h"

namespace vt::app {

// Draws the sections under the saved computers; Connect fills `pending_connect`.
void discovered_sections(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language);

}  // namespace vt::app
