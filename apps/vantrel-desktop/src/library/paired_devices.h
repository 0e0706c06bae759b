#pragma once
// Forgetting a paired device from the Paired Devices sheet.
#include <optional>
#include <string>

#include "vt/store/desktop_store.h"
#include "vt/store/library.h"

namespace vt::app {

// Removes the device's key from the identity store (when there is one), then
// clears it from every saved computer. Returns the text for the sheet's
// error line when either fails; when the identity store could not forget the
// key, the library is left alone so the device does not look forgotten while
// its key is still trusted.
std::optional<std::string> forget_paired_device(store::DesktopStore* desktop_store, store::Library& library,
                                                const store::Key32& key);

}  // namespace vt::app
