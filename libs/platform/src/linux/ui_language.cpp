// The user's interface language on Linux: the environment decides.
#include "vt/platform/ui_language.h"

namespace vt::platform {

std::optional<std::string> ui_locale_name() { return ui_locale_from_environment(); }

}  // namespace vt::platform
