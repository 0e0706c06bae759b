/*
 * Gives attach_parent_console an empty body, so calling it does nothing.
 */
#include "vt/platform/console.h"

namespace vt::platform {

void attach_parent_console() {}

}  // namespace vt::platform
