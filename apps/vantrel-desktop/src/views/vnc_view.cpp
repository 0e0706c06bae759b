#include "views/vnc_view.h"

#include <imgui.h>

#include "vt/ui/palette.h"
#include "vt/ui/widgets.h"

namespace vt::app {

std::optional<VncViewAction> vnc_session_view(const SessionViewContext& ctx, VncSessionWindow&) {
  ui::label(common_text(ctx.language, CommonText::Connecting), ui::palette::kHint);
  return std::nullopt;
}

}  // namespace vt::app
