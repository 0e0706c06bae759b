#include "views/host_view.h"

#include "views/transfers_panel.h"

#include <imgui.h>

#include "vt/ui/palette.h"
#include "vt/ui/widgets.h"

namespace vt::app {

std::optional<HostViewAction> host_session_view(const SessionViewContext& ctx, HostSessionWindow& window,
                                                const AudioState&) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  transfer_layers(ctx, window, vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), Clock::now());
  if (window.closed_text) {
    ui::wrapped_label(*window.closed_text, ui::palette::kText);
  } else {
    ui::label(tr(ctx.language, UiText::WaitingForPicture), ui::palette::kHint);
  }
  return std::nullopt;
}

}  // namespace vt::app
