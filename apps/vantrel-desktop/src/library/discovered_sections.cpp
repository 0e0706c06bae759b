#include "library/discovered_sections.h"

#include <imgui.h>

#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {

void discovered_sections(std::optional<store::Computer>&, LibraryView& view, Language language) {
  const store::DirectorySnapshot found = discovery_snapshot(view.discovery);
  if (found.selka_services.empty() && found.vnc_services.empty() && found.scan_hits.empty()) return;
  ImGui::Dummy(ImVec2(0, 8.0f * ui::theme_scale()));
  ui::caption_label(tr(language, UiText::LocalNetwork));
  for (const auto* services : {&found.selka_services, &found.vnc_services}) {
    for (const auto& [name, service] : *services) {
      if (services == &found.vnc_services && found.selka_services.contains(name)) continue;
      ui::body_label(name);
    }
  }
  for (const auto& [address, hit] : found.scan_hits) ui::body_label(hit.host_name.value_or(found.default_vnc_name));
}

}  // namespace vt::app
