#include "views/host_view.h"

#include <imgui.h>

#include "vt/ui/palette.h"
#include "vt/ui/widgets.h"

namespace vt::app {

std::optional<HostViewAction> host_session_view(const SessionViewContext& ctx, HostSessionWindow& window,
                                                const AudioState&) {
  if (window.closed_text) {
    ui::wrapped_label(*window.closed_text, ui::palette::kText);
  } else {
    ui::label(tr(ctx.language, UiText::WaitingForPicture), ui::palette::kHint);
  }
  return std::nullopt;
}

}  // namespace vt::app
