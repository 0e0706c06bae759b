/*
 * Draws the library window's discovered sections, the tailnet devices and the network rows, each a
 * framed row from discovered_row_ui, plus the banner shown when Tailscale is off.
 * update_discovered_rows keeps the rows in the view and rebuilds them only when the Source read
 * from discovery, the library and the Tailscale state differs from the stored one.
 * discovered_sections measures rows once per section, lets off-screen rows only take their room,
 * and turns a click into a saved computer in pending_connect or into an open editor. Everything
 * runs inside an ImGui frame.
 */
#include "library/discovered_sections.h"

#include "library/sheets.h"
#include "shell/window_shell.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <set>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "library/widgets.h"
#include "vt/base/clock.h"
#include "vt/base/utf8.h"
#include "vt/net/host_address.h"
#include "vt/store/text_case.h"
#include "vt/ui/recorder.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";  // blank, U+00B7, blank

// An empty part drops out with the separator: ("macOS", "") gives "macOS"; ("a", "b") gives "a",
// kDot, "b".
std::string joined(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + std::string(kDot) + std::string(b);
}

// Strips every trailing dot: "host.net." becomes "host.net", and a name of only dots becomes
// empty.
std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// What a row reported in this frame; both stay false when nothing was clicked.
struct RowClicks {
  bool connect = false;
  bool edit = false;
};

// The context menu of a network row: "Connect" and "Edit Before Saving".
void discovered_computer_menu_ui(Language language, RowClicks& clicks) {
  // The part after "##" only forms the ImGui id; the menu shows the translated label alone.
  const std::string connect = std::string(common_text(language, CommonText::Connect)) + "##menu-connect";
  const std::string edit = std::string(tr(language, UiText::EditBeforeSaving)) + "##menu-edit";
  // one menu is open at a time: the ids need not name the row
  if (ImGui::MenuItem(connect.c_str())) clicks.connect = true;
  ui::record_last_item(ui::WidgetKind::Button, connect);
  if (ImGui::MenuItem(edit.c_str())) clicks.edit = true;
  ui::record_last_item(ui::WidgetKind::Button, edit);
}

// One framed row: icon, name line (with a status dot when the row has an
// online state), subtitle, and Connect at the right. A primary click anywhere
// on the frame counts as Connect; with `menu` a secondary click opens the
// row's context menu.
// The measures every row shares: its Connect button (the label's visible
// part is the same in every row), its text column and its size.
struct RowMetrics {
  ImVec2 button;
  float name_h = 0;
  float column_h = 0;
  float margin_x = 0;
  ImVec2 size;  // the framed row
};

// Measured once per section and shared by all its rows, so every row has the same height and
// Connect size.
RowMetrics row_metrics(Language language) {
  const float s = ui::theme_scale();
  RowMetrics m;
  ImFont* body = ui::font(ui::TextStyle::Body);
  ImFont* small = ui::font(ui::TextStyle::Small);
  m.button = ui::button_size(std::string(common_text(language, CommonText::Connect)), false);
  // At least 10 points so the 10-point status dot fits in the name line.
  m.name_h = std::max(body->FontSize, 10.0f * s);
  m.column_h = m.name_h + 2.0f * s + small->FontSize;
  // 28 points is the icon box's height, so the icon never sticks out of the frame.
  const float content_h = std::max({28.0f * s, m.column_h, m.button.y});
  m.margin_x = 14.0f * s;
  const float margin_y = 10.0f * s;
  // The row fills the available width but never gets narrower than two margins, the 36-point icon
  // and the button: with scale 1 and an 80-point button, at least 144 points.
  m.size = ImVec2(std::max(ImGui::GetContentRegionAvail().x, 2 * m.margin_x + 36.0f * s + m.button.x),
                  content_h + 2 * margin_y);
  return m;
}

// A row outside the visible part of the page only takes its room: nothing of
// it is built or drawn (a flood of discovered services costs no more a frame
// than the rows that show).
bool skip_hidden_row(const RowMetrics& m) {
  // IsRectVisible tests a rectangle of this size at the cursor; Dummy then advances the cursor
  // just as a drawn row would, so the scroll height and later rows stay put.
  if (ImGui::IsRectVisible(m.size)) return false;
  ImGui::Dummy(m.size);
  return true;
}

RowClicks discovered_row_ui(std::string_view id, const DiscoveredRowLook& look, Language language, bool menu,
                            const RowMetrics& m) {
  const float s = ui::theme_scale();
  RowClicks out;
  // The range form takes a string_view without a terminating zero; it keeps "##row" and "##menu"
  // distinct between rows.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImFont* body = ui::font(ui::TextStyle::Body);
  // The row id in the label gives each row's recorded Connect label its own id.
  const std::string connect_label = std::string(common_text(language, CommonText::Connect)) + "##connect-" + std::string(id);
  const ImVec2 button = m.button;
  const float name_h = m.name_h;
  const float column_h = m.column_h;
  const float margin_x = m.margin_x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 end(start.x + m.size.x, start.y + m.size.y);

  // the whole frame senses clicks; the Connect button drawn over it wins
  const bool pressed = ImGui::InvisibleButton("##row", ImVec2(end.x - start.x, end.y - start.y));
  // Lets the Connect button drawn later over the frame take hover and clicks from it.
  ImGui::SetItemAllowOverlap();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  out.connect = pressed;
  ui::record_widget(ui::WidgetKind::Other, std::string("##row-") + std::string(id), start, end, ui::place_enabled());
  // Must come right after the invisible button: the context popup attaches to the last item, so a
  // secondary click anywhere on the frame opens it.
  if (menu && ImGui::BeginPopupContextItem("##menu")) {
    discovered_computer_menu_ui(language, out);
    ImGui::EndPopup();
  }
  // The cursor below the frame; the text and button moves below reposition it, and it is restored
  // at the end so the next row starts under this one.
  const ImVec2 after = ImGui::GetCursorScreenPos();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(start, end, ui::straight_u32(ui::palette::kFill20), 18.0f * s);
  dl->AddRect(start, end, ui::straight_u32(ui::palette::kLine46), 18.0f * s, 0, 1.0f * s);
  // Floored so the icon, text and button sit on whole pixels.
  const float cy = std::floor((start.y + end.y) * 0.5f);
  const float icon_x = start.x + margin_x;
  paint_computer_icon(dl, ImVec2(icon_x, cy - 14.0f * s), ImVec2(icon_x + 36.0f * s, cy + 14.0f * s), look.icon,
                      ui::palette::kText);

  // the text column, cut at the Connect button
  const float text_x = icon_x + 36.0f * s + 10.0f * s;
  const float button_x = end.x - margin_x - button.x;
  const float top = std::floor(cy - column_h * 0.5f);
  // The right edge is never left of text_x, so a narrow row gets an empty clip instead of an
  // inverted one.
  ImGui::PushClipRect(ImVec2(text_x, start.y), ImVec2(std::max(text_x, button_x - 8.0f * s), end.y), true);
  float name_x = text_x;
  if (look.online) {
    // Centres the 10-point dot in the name line; the name then moves 16 points right.
    ImGui::SetCursorScreenPos(ImVec2(text_x, top + std::floor((name_h - 10.0f * s) * 0.5f)));
    ui::status_dot(*look.online ? ui::Dot::On : ui::Dot::Off);
    name_x += 10.0f * s + 6.0f * s;
  }
  ImGui::SetCursorScreenPos(ImVec2(name_x, top + std::floor((name_h - body->FontSize) * 0.5f)));
  ui::label(look.name, ui::palette::kText);
  ImGui::SetCursorScreenPos(ImVec2(text_x, top + name_h + 2.0f * s));
  ui::label(look.subtitle, ui::palette::kWeakText, ui::TextStyle::Small);
  ImGui::PopClipRect();

  ImGui::SetCursorScreenPos(ImVec2(button_x, std::floor(cy - button.y * 0.5f)));
  if (ui::secondary_button(connect_label).clicked) out.connect = true;

  ImGui::SetCursorScreenPos(after);
  ImGui::PopID();
  return out;
}

// The spinner and "Searching" follow the caption only while a scan is running.
void section_header_ui(Language language, bool scanning) {
  const float s = ui::theme_scale();
  ui::caption_label(tr(language, UiText::OnYourNetwork));
  if (!scanning) return;
  ImGui::SameLine(0.0f, 8.0f * s);
  spinner(12.0f, ui::palette::kWeakText);
  ImGui::SameLine(0.0f, 6.0f * s);
  ui::label(tr(language, UiText::Searching), ui::palette::kWeakText);
}

// Stores a found computer in the library at once; a failed write keeps it in
// memory and shows the failure, and the connect still takes place.
void save_found(LibraryView& view, const store::Computer& c) {
  // The caller still sets pending_connect, so a failed write only leaves the error text in
  // last_error.
  if (auto r = view.library.upsert_computer(c); !r) view.last_error = r.error().message();
}

// Equal only when both share one control block, or both are empty; this holds for expired weak
// pointers too, and an object later made at the same address does not match.
template <class A, class B>
bool same_owner(const A& a, const B& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Every one of the six fields must match for the cached rows to be kept.
bool same_source(const DiscoveredRows::Source& a, const DiscoveredRows::Source& b) {
  return same_owner(a.discovery, b.discovery) && a.generation == b.generation &&
         a.directory_poisoned == b.directory_poisoned && a.library_revision == b.library_revision &&
         same_owner(a.tailscale, b.tailscale) && a.devices_revision == b.devices_revision;
}

}  // namespace

const DiscoveredRows& update_discovered_rows(LibraryView& view) {
  // Read before the data they stand for: a change in between builds again.
  DiscoveredRows::Source source;
  source.discovery = view.discovery.service;
  source.generation = view.discovery.service->generation();
  source.directory_poisoned = view.discovery.shared().directory.is_poisoned();
  source.library_revision = view.library.revision;
  source.tailscale = view.tailscale;
  // Without a Tailscale state the revision stays empty, matching a Source built the same way.
  if (view.tailscale) source.devices_revision = discovery::tailscale_devices_revision(view.tailscale);
  DiscoveredRows& rows = view.discovered_rows;
  // Unchanged source: the rows from the last build are returned as they are.
  if (rows.source && same_source(*rows.source, source)) return rows;

  // The directory copy, the unsaved network rows, their keys, then the
  // tailnet devices that neither a saved computer nor a network row covers.
  const store::DirectorySnapshot snapshot = discovery_snapshot(view.discovery);
  rows.network = store::library_rows(snapshot, view.library.computers);
  rows.scanning = snapshot.scanning;
  // Collects the keys of every network row; keys seen twice collapse in the set, and the tailnet
  // rows leave out what it covers.
  std::set<std::string> shown;
  for (const auto& row : rows.network) shown.merge(store::row_keys(row));
  rows.tailnet = view.tailscale ? discovery::tailscale_device_rows(view.tailscale, view.library.computers, shown)
                                : std::vector<store::Device>{};
  // Stored only after the rows are rebuilt, so the next call compares against the data just used.
  rows.source = std::move(source);
  ++rows.builds;
  return rows;
}

// The kind: Vantrel on Windows gives PcWithVantrel, Vantrel elsewhere MacWithVantrel, else a
// likely Mac MacScreenSharing, else VncServer. Only a non-Windows likely Mac gets the Laptop or
// Desktop icon; every other row, a non-Mac Vantrel host included, gets Pc.
DiscoveredRowLook network_row_look(const store::DirectoryRow& row, Language language) {
  const bool windows = row.platform == store::HostPlatform::Windows;
  UiText kind = UiText::VncServer;
  if (row.has_selka && windows) {
    kind = UiText::PcWithVantrel;
  } else if (row.has_selka) {
    kind = UiText::MacWithVantrel;
  } else if (row.likely_mac) {
    kind = UiText::MacScreenSharing;
  }
  DiscoveredRowLook look;
  look.name = row.name;
  const std::string_view kind_text = tr(language, kind);
  // Scanned rows add their key text to the kind, joined by kDot; DNS-SD rows show the kind alone.
  look.subtitle = row.key.kind == store::RowKey::Kind::Scanned ? joined(kind_text, row.key.text) : std::string(kind_text);
  if (!windows && row.likely_mac) {
    look.icon = store::looks_like_laptop(row) ? ComputerIcon::Laptop : ComputerIcon::Desktop;
  } else {
    look.icon = ComputerIcon::Pc;
  }
  return look;
}

// The subtitle is the OS and the first IPv4 address, or the device name without trailing dots when
// there is none. Only an OS equal to "macos" in any case gets the Desktop icon.
DiscoveredRowLook tailnet_row_look(const store::Device& device, int64_t now) {
  DiscoveredRowLook look;
  std::string address;
  if (auto v4 = store::device_first_ipv4(device)) {
    address = *v4;
  } else {
    address = std::string(without_trailing_dots(device.name));
  }
  look.subtitle = joined(device.os.value_or(""), address);
  look.icon = store::lowercase_full(device.os.value_or("")) == "macos" ? ComputerIcon::Desktop : ComputerIcon::Pc;
  look.name = store::device_display_name(device);
  look.online = store::device_is_online(device, now);
  // Seen lately: it shows as offline once the window has passed, also when
  // nothing else happens then.
  const auto seen = device.last_seen ? store::parse_timestamp_seconds(*device.last_seen) : std::nullopt;
  // Only a device online through its last-seen time and not connected to control needs this; a
  // timestamp in the future is skipped. Seen 30 seconds ago, it asks for a frame
  // kDeviceOnlineWindowSeconds − 29 seconds from now, one second after the window closes.
  if (look.online && !device.connected_to_control && seen && *seen <= now) {
    request_frame_within(std::chrono::seconds(*seen + store::kDeviceOnlineWindowSeconds - now + 1));
  }
  return look;
}

bool tailscale_off_banner_shown(const LibraryView& view) {
  if (view.demo) return false;
  // A known local tailnet address hides the banner whatever is saved.
  if (view.tailscale && discovery::tailscale_local_address_known(view.tailscale)) return false;
  // Hosts are trimmed of Unicode spaces first; computers with a DNS-SD name are ignored.
  return std::ranges::any_of(view.library.computers, [](const store::Computer& c) {
    return !c.bonjour_name && net::is_tailnet_host(base::trim_unicode_space(c.host));
  });
}

void tailscale_off_banner_ui(LibraryView& view, Language language) {
  if (!tailscale_off_banner_shown(view)) return;
  const float s = ui::theme_scale();
  const float pad = 16.0f * s;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const std::string button_label = "Tailscale\xE2\x80\xA6##tailscale-off";
  const ImVec2 button = ui::button_size(button_label, false);
  // The text keeps at least 40 points even when the button leaves less room.
  const float text_w = std::max(40.0f * s, width - 2 * pad - button.x - 12.0f * s);

  // the text wrapped beside the button, both centred on the banner's line
  const std::string_view text = tr(language, UiText::TailscaleOffWarning);
  ImFont* body = ui::font(ui::TextStyle::Body);
  const ImVec2 text_size = body->CalcTextSizeA(body->FontSize, FLT_MAX, text_w, text.data(), text.data() + text.size());
  const float inner_h = std::max(text_size.y, button.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Text and button go to channel 1 first; the frame, whose height is known only after measuring
  // the text, goes to channel 0 and ends up beneath them on merge.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad + std::floor((inner_h - text_size.y) * 0.5f)));
  ImGui::PushFont(body);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::straight(ui::palette::kText));
  // The wrap position is window-local, hence GetCursorPosX rather than the screen position.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + text_w);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ui::record_last_item(ui::WidgetKind::Label, text);
  ImGui::SetCursorScreenPos(ImVec2(start.x + width - pad - button.x, start.y + pad + std::floor((inner_h - button.y) * 0.5f)));
  if (ui::secondary_button(button_label).clicked) open_tailscale_sheet(view);
  const ImVec2 end(start.x + width, start.y + inner_h + 2 * pad);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, ui::straight_u32(ui::palette::kFill20), 18.0f * s);
  dl->AddRect(start, end, ui::straight_u32(ui::palette::kLine46), 18.0f * s, 0, 1.0f * s);
  dl->ChannelsMerge();
  // Back at the start, one Dummy of the whole banner advances the layout once by its full height.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
  ui::record_widget(ui::WidgetKind::Other, "##tailscale-off-banner", start, end, ui::place_enabled());
}

void discovered_sections(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language,
                         int64_t now) {
  const DiscoveredRows& rows = update_discovered_rows(view);
  // Tailnet rows get no context menu; only Connect works on them.
  if (!rows.tailnet.empty()) {
    add_space(12);
    ui::caption_label(tr(language, UiText::FromYourTailnet));
    const RowMetrics metrics = row_metrics(language);
    for (const auto& device : rows.tailnet) {
      if (skip_hidden_row(metrics)) continue;
      // A device without an id falls back to its name for the row id.
      const RowClicks clicks = discovered_row_ui("ts-" + (device.id.empty() ? device.name : device.id),
                                                 tailnet_row_look(device, now), language, false, metrics);
      if (clicks.connect) {
        store::Computer c = store::computer_from_device(device);
        save_found(view, c);
        pending_connect = std::move(c);
      }
    }
  }

  // Shown while scanning even with no rows, so the spinner and "Searching" appear.
  if (!rows.network.empty() || rows.scanning) {
    add_space(12);
    section_header_ui(language, rows.scanning);
    const RowMetrics metrics = row_metrics(language);
    for (const auto& row : rows.network) {
      if (skip_hidden_row(metrics)) continue;
      // The prefix keeps scanned and DNS-SD rows with the same key text apart.
      const std::string id = (row.key.kind == store::RowKey::Kind::Scanned ? "ip-" : "dns-") + row.key.text;
      const RowClicks clicks = discovered_row_ui(id, network_row_look(row, language), language, true, metrics);
      if (clicks.connect) {
        store::Computer c = store::computer_from_row(row);
        save_found(view, c);
        pending_connect = std::move(c);
      } else if (clicks.edit) {
        // Editing does not store the computer; the editor starts with any password saved under its
        // id, read under the secrets lock, or an empty one.
        store::Computer c = store::computer_from_row(row);
        std::string password = get_saved_password(*view.secrets->lock(), c.id).value_or("");
        view.editor = new_computer_editor(c, std::move(password), true);
      }
    }
  }
}

// Uses the current Unix time for the online state.
void discovered_sections(std::optional<store::Computer>& pending_connect, LibraryView& view, Language language) {
  discovered_sections(pending_connect, view, language, base::unix_seconds());
}

}  // namespace vt::app
