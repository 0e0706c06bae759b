#pragma once
// The "Session" menu of both session toolbars: the remote display choice,
// front-window fitting, privacy mode, sound, clipboard sync, pasting this
// PC's clipboard, the keyboard shortcuts of the remote platform and the
// statistics switch. The menu never acts on the session: it hands at most
// one `SessionAction` a frame back to the toolbar. Window thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/view_state.h"
#include "text/text_tables.h"
#include "vt/proto/messages.h"

namespace vt::app {

// Feature bits of the host's details value.
inline constexpr uint8_t kFeatureFitFrontWindow = 1 << 0;
inline constexpr uint8_t kFeaturePrivacyMode = 1 << 1;
inline constexpr uint8_t kFeatureSpecialDisplays = 1 << 2;
inline constexpr uint8_t kFeatureSound = 1 << 4;
// What a host that reported no feature value is taken to offer.
inline constexpr uint8_t kAllFeatures = 0x1F;

// What the menu shows; built by the toolbar every frame.
struct SessionMenuState {
  std::vector<proto::DisplayEntry> displays;  // the host's order; empty for VNC
  std::optional<uint8_t> platform;            // the host's platform code; none until reported
  bool vnc_session = false;                   // a VNC session's menu (no host entries)
  uint8_t features = kAllFeatures;
  uint32_t current_display = 0;
  bool is_pc = false;  // the remote computer runs Windows
  bool privacy = false;
  bool sound = false;
  bool sync_clipboard = false;
  bool statistics = false;
};

// The shortcut tables, in menu order (12 entries each), and the VNC-only
// Ctrl-Alt-Delete entry.
std::span<const Shortcut> mac_shortcuts();
std::span<const Shortcut> pc_shortcuts();
const Shortcut& ctrl_alt_delete_shortcut();

// The displays the menu offers: all of them when the host lists special
// displays, else all but the two special ids.
std::vector<proto::DisplayEntry> offered_displays(const SessionMenuState& state);
// "Name (W×H)", or the name alone when a size is 0.
std::string display_item_label(const proto::DisplayEntry& display);

// The menu's contents, run inside its popup; a chosen action goes to `result`.
void session_menu_ui(Language language, const SessionMenuState& state, std::optional<SessionAction>& result);
void displays_menu_ui(std::span<const proto::DisplayEntry> offered, const SessionMenuState& state,
                      std::optional<SessionAction>& result);
void shortcuts_menu_ui(std::span<const Shortcut> table, Language language, std::optional<SessionAction>& result,
                       const SessionMenuState& state);

// The toolkit's tooltip with `text` while the last item is hovered.
void hover_text(std::string_view text);

// The "Session" button; a click opens the menu below it. Returns the action
// chosen in this frame.
std::optional<SessionAction> show_session_menu_button(Language language, const SessionMenuState& state);

}  // namespace vt::app
