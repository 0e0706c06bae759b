/*
 * Draws the modal sheets over the library window and applies what they return: the computer
 * editor, the delete confirmation, the paired-devices list and, through show_tailscale_sheet, the
 * Tailscale sheet. library_sheets runs them on each frame from state held in LibraryView, and a
 * sheet is drawn for as long as its state is set. begin_sheet reopens the sheet's popup whenever
 * that happens, each sheet fills in a result, and end_sheet closes the popup once that result is
 * final. library_sheets then writes passwords to the secret store and computers to the library,
 * and clears the sheet's state. Failed writes end up in view.last_error.
 */
#include "library/sheets.h"

#include "library/tailscale_sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>

#include <imgui.h>

#include "library/paired_devices.h"
#include "library/widgets.h"
#include "session/session_plan.h"
#include "vt/base/utf8.h"
#include "vt/store/targets.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// Used on the name, host, username and tailnet address, so surrounding Unicode spaces never reach
// the saved computer.
std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// Opens and begins the modal sheet `id`, centred, with the sheets' look and a
// content `width` points wide. Ends with `end_sheet` when it returns true.
bool begin_sheet(const char* id, float width) {
  // The popup is opened only while it is closed, so this can be called on every frame: the modal
  // stays up for as long as the caller keeps calling.
  const float s = ui::theme_scale();
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ui::straight(ui::black_alpha(100)));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ui::straight(ui::palette::kWindow));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::palette::kLine46));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f * s, 16.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f * s);
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // The 32 is the 16-point padding on each side, so at scale 1 a 440-wide sheet is 472 wide. Equal
  // minimum and maximum widths fix the width, while AlwaysAutoResize sizes the height.
  const float outer = (width + 32.0f) * s;
  ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0), ImVec2(outer, FLT_MAX));
  const bool open = ImGui::BeginPopupModal(id, nullptr,
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  // The style pops come after BeginPopupModal because the values are read when the window begins;
  // they are popped whether or not it opened.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(3);
  return open;
}

// To be called only when begin_sheet returned true; closing before EndPopup hides the sheet from
// the next frame on.
void end_sheet(bool close) {
  if (close) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void hint(std::string_view text) { ui::wrapped_label(text, ui::palette::kHint); }

void title(std::string_view text) { ui::label(text, ui::palette::kText, ui::TextStyle::Title); }

// Keeps the next widget of `width` pixels on this line when it fits.
void same_line_if_fits(float width) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Moves back onto this line, then drops to a new one when less than width plus one pixel
  // remains.
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < width + 1.0f) ImGui::NewLine();
  (void)spacing;
}

// The row's id scope and the value suffix in each label keep the buttons distinct, both between
// rows and within one, even where two rows share a text such as Automatic.
template <typename T>
void choice_row(std::string_view id, T& field, std::initializer_list<std::pair<T, std::string_view>> choices) {
  ImGui::PushID(std::string(id).c_str());
  const float s = ui::theme_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f * s, 6.0f * s));
  bool first = true;
  for (const auto& [value, text] : choices) {
    const std::string label = fmt::format("{}##{}", text, static_cast<int>(value));
    // The width estimate is the text plus 24 scaled points for the button's padding.
    if (!first) same_line_if_fits(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 24.0f * s);
    first = false;
    if (ui::choice_button(label, field == value).clicked && field != value) field = value;
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
}

void connection_mode_choice_ui(store::ConnectionMode& mode, Language language) {
  choice_row<store::ConnectionMode>("mode", mode,
                                    {{store::ConnectionMode::Automatic, tr(language, UiText::ModeAutomatic)},
                                     {store::ConnectionMode::Vantrel, tr(language, UiText::ModeVantrelRealTime)},
                                     {store::ConnectionMode::ScreenSharing, tr(language, UiText::ModeScreenSharing)}});
}

void quality_choice_ui(store::Quality& quality, Language language) {
  choice_row<store::Quality>("quality", quality,
                             {{store::Quality::Automatic, tr(language, UiText::ModeAutomatic)},
                              {store::Quality::High, tr(language, UiText::QualityHigh)},
                              {store::Quality::Fast, tr(language, UiText::QualityFast)}});
}

void port_pair(std::string_view label, std::string_view id, std::string& text, bool first) {
  const float s = ui::theme_scale();
  // The width estimate covers the label plus 82 scaled points, for the gap and the 72-point field.
  const float w = ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 82.0f * s;
  if (!first) same_line_if_fits(w);
  ImGui::AlignTextToFramePadding();
  ui::label(label, ui::palette::kWeakText);
  ImGui::SameLine();
  ui::text_field(id, text, "", 72.0f);
}

void editor_ports_row_ui(ComputerEditor& e, Language language) {
  // A computer found on the network shows only the Vantrel port, which then starts the row itself.
  if (!e.computer.bonjour_name) port_pair(tr(language, UiText::ScreenSharingPort), "port", e.port_text, true);
  port_pair(tr(language, UiText::VantrelPort), "stream-port", e.stream_port_text, e.computer.bonjour_name.has_value());
}

void computer_editor_form_ui(ComputerEditor& e, Language language) {
  store::Computer& c = e.computer;
  ui::caption_label(tr(language, UiText::NameAndAddress));
  ui::text_field("name", c.name, common_text(language, CommonText::Name));
  // A manually entered computer edits its host; one found on the network shows the found name
  // instead. The link turns it back into a host entry, filling the host from the local address
  // when the host was empty.
  if (!c.bonjour_name) {
    ui::text_field("host", c.host, tr(language, UiText::AddressHint));
  } else {
    ui::label(tr(language, UiText::FoundOnNetworkAs), ui::palette::kWeakText);
    ImGui::SameLine();
    ui::body_label(*c.bonjour_name);
    if (ui::link_button(tr(language, UiText::UseIpOrHostname)).clicked) {
      c.bonjour_name.reset();
      if (c.host.empty()) c.host = c.local_address.value_or("");
    }
  }
  // The Screen Sharing help shows only while adding a manually addressed computer.
  if (e.is_new && !c.bonjour_name) hint(tr(language, UiText::ScreenSharingHelp));
  add_space(6);
  ui::caption_label(tr(language, UiText::SignInSection));
  ui::text_field("username", c.username, tr(language, UiText::UsernameMacOnly));
  // The password goes into the editor's own field, not the computer, because it is saved to the
  // secret store apart from the library.
  ui::text_field("password", e.password, common_text(language, CommonText::Password), 0, true);
  hint(tr(language, UiText::SignInHelp));
  // New computers start with this section folded; the button unfolds it for as long as this editor
  // lives.
  if (!e.show_advanced) {
    add_space(6);
    if (ui::secondary_button(tr(language, UiText::ShowAdvancedSettings)).clicked) e.show_advanced = true;
    return;
  }
  add_space(6);
  ui::caption_label(tr(language, UiText::NetworkSection));
  editor_ports_row_ui(e, language);
  ui::text_field("tailscale", e.tailscale_address_text, tr(language, UiText::TailscaleAddressAuto));
  hint(tr(language, UiText::TailscaleAddressHelp));
  add_space(6);
  ui::caption_label(tr(language, UiText::ConnectionSection));
  connection_mode_choice_ui(c.connection_mode, language);
  hint(tr(language, UiText::ModeAutomaticHelp));
  add_space(6);
  ui::caption_label(tr(language, UiText::ImageQuality));
  quality_choice_ui(c.quality, language);
  hint(tr(language, UiText::QualityFastHelp));
  add_space(6);
  ui::caption_label(tr(language, UiText::OptionsSection));
  ui::checkbox(tr(language, UiText::SwapControlCommand), c.swap_control_command);
  hint(tr(language, UiText::SwapControlCommandHelp));
  ui::checkbox(tr(language, UiText::ViewOnly), c.view_only);
}

void computer_editor_footer_ui(Language language, EditorOutcome& outcome, const ComputerEditor& editor) {
  if (ui::secondary_button(common_text(language, CommonText::Cancel)).clicked) outcome.value = EditorOutcome::Close{};
  // Building on every frame keeps Save disabled until the fields form a complete computer with
  // valid ports.
  std::optional<store::Computer> built = build_editor_computer(editor);
  ImGui::SameLine();
  ImGui::BeginDisabled(!built);
  const bool save = ui::primary_button(common_text(language, CommonText::Save)).clicked;
  ImGui::EndDisabled();
  // The password travels with the built computer so library_sheets can store both.
  if (save && built) outcome.value = EditorOutcome::Save{editor.password, std::move(*built)};
}

void delete_confirm_buttons_ui(Language language, bool& closed, LibraryView& view, const std::string& id) {
  if (ui::secondary_button(common_text(language, CommonText::Cancel)).clicked) closed = true;
  ImGui::SameLine();
  // The sheet closes even when the delete fails; the failure shows on the library's error line.
  if (ui::primary_button(common_text(language, CommonText::Delete)).clicked) {
    delete_saved_computer(view, id);
    closed = true;
  }
}

void delete_computer_confirm_ui(Language language, const std::string& name, bool& closed, LibraryView& view,
                                const std::string& id) {
  title(tr(language, UiText::DeleteComputerQuestion));
  ui::wrapped_label(name, ui::palette::kText);
  ui::wrapped_label(tr(language, UiText::DeletePasswordToo), ui::palette::kWeakText);
  add_space(6);
  delete_confirm_buttons_ui(language, closed, view, id);
}

// One peer's row: name and fingerprint at the left, "Forget" at the right.
void paired_device_row_ui(const store::TrustedPeer& peer, Language language, PairedSheetResult& result,
                          float width) {
  const float s = ui::theme_scale();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Suffixing the key's hex makes each row's Forget button a distinct widget.
  const std::string forget = fmt::format("{}##{}", tr(language, UiText::Forget), store::hex_lower(peer.key));
  const ImVec2 button = ui::button_size(forget, false);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f * s, 2.0f * s));
  // PushTextWrapPos takes a window-relative x, hence the window position is subtracted; the name
  // wraps 12 scaled points short of the button.
  ImGui::PushTextWrapPos(start.x + width - button.x - 12.0f * s - ImGui::GetWindowPos().x);
  ui::wrapped_label(peer.name, ui::palette::kText);
  ImGui::PopTextWrapPos();
  ui::label(pairing_fingerprint(peer.key), ui::palette::kWeakText, ui::TextStyle::Monospace);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float text_bottom = ImGui::GetItemRectMax().y;
  const float bottom = std::max(text_bottom, start.y + button.y);
  // Centres the button on the row. With the row starting at y 100, the text ending at 140 and a
  // 30-tall button, the button goes at floor((100 + 140 - 30) / 2) = 105 and spans 105 to 135.
  ImGui::SetCursorScreenPos(ImVec2(start.x + width - button.x, std::floor((start.y + bottom - button.y) * 0.5f)));
  if (ui::secondary_button(forget).clicked) result.value = PairedSheetResult::Forget{peer.key};
}

void paired_devices_sheet_ui(const std::optional<std::string>& fingerprint, Language language,
                             const std::vector<store::TrustedPeer>& peers, const std::optional<std::string>& error,
                             PairedSheetResult& result) {
  title(common_text(language, CommonText::PairedDevices));
  hint(tr(language, UiText::PairedDevicesHelp));
  add_space(4);
  if (peers.empty()) ui::wrapped_label(tr(language, UiText::NoPairedComputers), ui::palette::kWeakText);
  for (const store::TrustedPeer& peer : peers) {
    ui::framed_group(ImVec2(12, 8), [&](float inner) { paired_device_row_ui(peer, language, result, inner); });
  }
  // The error is the one returned by the last Forget, kept in the sheet's state across frames.
  if (error) ui::wrapped_label(*error, ui::palette::kError);
  if (fingerprint) {
    add_space(4);
    ui::label(fmt::format("{}: {}", tr(language, UiText::ThisPcKey), *fingerprint), ui::palette::kWeakText,
              ui::TextStyle::Monospace);
  }
  add_space(4);
  if (ui::secondary_button(common_text(language, CommonText::Done)).clicked) result.value = PairedSheetResult::Closed{};
}

}  // namespace

// Ports become editable text, e.g. port 5900 gives port_text "5900"; the advanced section starts
// folded only for a new computer.
ComputerEditor new_computer_editor(const store::Computer& computer, std::string password, bool is_new) {
  ComputerEditor e;
  e.computer = computer;
  e.password = std::move(password);
  e.port_text = std::to_string(computer.port);
  e.stream_port_text = std::to_string(computer.stream_port);
  e.tailscale_address_text = computer.tailscale_address.value_or("");
  e.is_new = is_new;
  e.show_advanced = !is_new;
  return e;
}

std::optional<std::string> get_saved_password(const store::SecretStore& secrets, std::string_view id) {
  return secrets.get(password_key(id));
}

void set_saved_password(LibraryView& view, std::string_view id, std::string_view password) {
  std::optional<std::string_view> value;
  // An empty password is passed on as no value rather than as an empty string.
  if (!password.empty()) value = password;
  // Dereferences view.secrets, so a secrets store must be set; a failed write is reported on the
  // error line.
  if (auto r = view.secrets->lock()->set_secret(password_key(id), value); !r) view.last_error = r.error().message();
}

void apply_library_change(LibraryView& view, store::Computer computer) {
  if (auto r = view.library.upsert_computer(std::move(computer)); !r) view.last_error = r.error().message();
}

void delete_saved_computer(LibraryView& view, std::string_view id) {
  // Copies the entry and its index before removing. If remove_computer reports a failure, the copy
  // goes back at that index so the window keeps listing it, and the password is left as it was.
  auto& computers = view.library.computers;
  const auto at = std::find_if(computers.begin(), computers.end(), [&](const store::Computer& c) { return c.id == id; });
  std::optional<std::pair<std::ptrdiff_t, store::Computer>> kept;
  if (at != computers.end()) kept.emplace(at - computers.begin(), *at);
  if (auto removed = view.library.remove_computer(id); !removed) {
    if (kept) computers.insert(computers.begin() + kept->first, std::move(kept->second));
    view.last_error = removed.error().message();
    return;
  }
  // The saved password is cleared only after the library removal succeeded.
  set_saved_password(view, id, "");
}

// Accepts 1 to 65535 after trimming, with an optional leading '+'. For example, " +5900 " gives
// 5900, while "", "0", "-1", "59a" and "65536" give no value.
std::optional<uint16_t> parse_port_text(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    // Stopping as soon as the value passes 65535 keeps a long digit string from overflowing the
    // 32-bit accumulator.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<store::Computer> build_editor_computer(const ComputerEditor& editor) {
  // Works on a copy, so the editor keeps the user's untrimmed text.
  store::Computer c = editor.computer;
  c.name = trimmed(c.name);
  c.host = trimmed(c.host);
  c.username = trimmed(c.username);
  const auto port = parse_port_text(editor.port_text);
  const auto stream_port = parse_port_text(editor.stream_port_text);
  if (!port || !stream_port) return std::nullopt;
  c.port = *port;
  c.stream_port = *stream_port;
  const std::string tailscale = trimmed(editor.tailscale_address_text);
  // A blank tailnet address is stored as no address.
  c.tailscale_address = tailscale.empty() ? std::nullopt : std::optional<std::string>(tailscale);
  // Beyond the ports, computer_is_complete decides whether the rest is enough to save.
  if (!store::computer_is_complete(c)) return std::nullopt;
  return c;
}

void computer_editor_sheet_ui(ComputerEditor& editor, Language language, EditorOutcome& outcome) {
  const float s = ui::theme_scale();
  title(tr(language, editor.is_new ? UiText::NewComputer : UiText::EditComputer));
  // The form scrolls when taller than the window allows; the child is as tall
  // as the form was last frame.
  const float window_h = ImGui::GetMainViewport()->Size.y;
  const float limit = std::max(window_h - 160.0f * s, 200.0f * s);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID height_id = ImGui::GetID("##form-height");
  // The first frame has no stored height and uses the limit; after that the child takes the form's
  // measured height, capped at the limit. At scale 1 in an 800-tall window the limit is 640: a
  // 500-tall form gives a 500-tall child, and a 900-tall form gives a 640-tall scrolling one.
  const float last = storage->GetFloat(height_id, limit);
  ImGui::BeginChild("##form", ImVec2(0, std::min(last, limit)), false);
  computer_editor_form_ui(editor, language);
  // The height is the cursor's y after the form, minus the spacing that follows its last item.
  storage->SetFloat(height_id, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  ImGui::EndChild();
  add_space(4);
  computer_editor_footer_ui(language, outcome, editor);
  // Escape closes without saving; key repeat is off, so one press counts once.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) outcome.value = EditorOutcome::Close{};
}

PairedSheetResult show_paired_sheet(Language language, store::DesktopStore* desktop_store,
                                    const std::optional<std::string>& error) {
  // Peers and the fingerprint are read from the store on every frame the sheet shows; without a
  // store the list is empty and no fingerprint is shown.
  PairedSheetResult result;
  std::vector<store::TrustedPeer> peers;
  std::optional<std::string> fingerprint;
  if (desktop_store != nullptr) {
    peers = store::store_list_trusted(*desktop_store);
    if (auto identity = store::store_identity(*desktop_store)) {
      fingerprint = pairing_fingerprint(identity->public_key);
      // Only the public key is needed, so the returned identity's secret bytes are overwritten
      // with zeros straight away.
      std::fill(identity->secret.begin(), identity->secret.end(), uint8_t{0});
    }
  }
  if (begin_sheet("paired", 420.0f)) {
    paired_devices_sheet_ui(fingerprint, language, peers, error, result);
    // Forget leaves the sheet open; only Done closes it.
    end_sheet(std::holds_alternative<PairedSheetResult::Closed>(result.value));
  }
  return result;
}

// Shows the first 8 bytes of the key in uppercase hex, with a space after every two bytes: bytes
// 01 to 08 give "0102 0304 0506 0708". A shorter key gives fewer groups.
std::string pairing_fingerprint(std::span<const uint8_t> key) {
  std::string out;
  for (std::size_t i = 0; i < 8 && i < key.size(); ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    out += fmt::format("{:02X}", key[i]);
  }
  return out;
}

// The sheets in their order, after the library window was drawn.
void library_sheets(LibraryView& view, Language language, const std::shared_ptr<store::DesktopStore>& desktop_store) {
  if (view.editor) {
    EditorOutcome outcome;
    if (begin_sheet("computer-editor", 440.0f)) {
      computer_editor_sheet_ui(*view.editor, language, outcome);
      // Any outcome other than Pending closes the popup, and is then applied below.
      end_sheet(!std::holds_alternative<EditorOutcome::Pending>(outcome.value));
    }
    // The password is stored before the library change. The editor closes even when either write
    // fails, leaving the message on the library's error line.
    if (auto* save = std::get_if<EditorOutcome::Save>(&outcome.value)) {
      set_saved_password(view, save->computer.id, save->password);
      apply_library_change(view, std::move(save->computer));
      view.editor.reset();
    } else if (std::holds_alternative<EditorOutcome::Close>(outcome.value)) {
      view.editor.reset();
    }
  }
  if (view.pending_delete) {
    // If the computer is already gone, the sheet shows an empty name.
    const std::string id = *view.pending_delete;
    std::string name;
    for (const store::Computer& c : view.library.computers) {
      if (c.id == id) {
        name = c.name;
        break;
      }
    }
    bool closed = false;
    if (begin_sheet("delete", 340.0f)) {
      delete_computer_confirm_ui(language, name, closed, view, id);
      end_sheet(closed);
    }
    // Only Cancel or Delete clears the request; until then the sheet is drawn again on every
    // frame.
    if (closed) view.pending_delete.reset();
  }
  if (auto* paired = std::get_if<PairedDevicesSheet>(&view.sheet)) {
    const PairedSheetResult result = show_paired_sheet(language, desktop_store.get(), paired->error);
    if (std::holds_alternative<PairedSheetResult::Closed>(result.value)) {
      view.sheet = std::monostate{};
    } else if (auto* forget = std::get_if<PairedSheetResult::Forget>(&result.value)) {
      // Each Forget replaces the sheet's error, clearing it on success.
      paired->error = forget_paired_device(desktop_store.get(), view.library, forget->key);
    }
  }
  // The Tailscale sheet's state is dropped once show_tailscale_sheet returns true.
  if (view.tailscale_sheet &&
      show_tailscale_sheet(language, *view.tailscale_sheet, view.tailscale, view.secrets, view.repaint)) {
    view.tailscale_sheet.reset();
  }
}

}  // namespace vt::app
