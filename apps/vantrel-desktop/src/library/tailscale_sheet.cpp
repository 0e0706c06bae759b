/*
 * Draws the modal Tailscale sheet with ImGui and turns its buttons into calls on the Tailscale
 * state. Each frame `show_tailscale_sheet` takes a status copy from the state, opens the centred
 * popup and hands that copy to `tailscale_link_sheet_ui`. That function shows either the linked
 * view (Unlink, Refresh) or the link form with its status and link rows. `candidate_credential`
 * turns the form's texts into a credential, and the two text functions turn fetch errors and state
 * faults into sheet lines. After drawing, the linked credential the state reports is written into
 * the shared secrets if the stored copy differs.
 */
#include "library/tailscale_sheet.h"

#include <fmt/format.h>

#include <algorithm>

#include <imgui.h>

#include "library/widgets.h"
#include "vt/base/utf8.h"
#include "vt/ui/theme.h"
#include "vt/ui/widgets.h"

namespace vt::app {
namespace {

// The content width in unscaled points, multiplied by the theme scale wherever it is used. It sets
// the sheet's minimum width, the wrap width of messages and the width of every text field.
constexpr float kContentWidth = 420.0f;
// The same id is used by `IsPopupOpen`, `OpenPopup` and `BeginPopupModal`, so all three refer to
// one popup.
constexpr const char* kSheetId = "tailscale";
// The vendor's API access tokens begin so.
constexpr std::string_view kTokenHint = "tskey-api-\xE2\x80\xA6";
// The separator placed between the parts of a status line, such as the on-text and the local
// address.
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

// Copies the trimmed view into a string so the result stays valid after the argument changes.
std::string trimmed(const std::string& text) { return std::string(base::trim_unicode_space(text)); }

// Wraps an error at the content width measured from the current cursor, so a long message grows
// the sheet downwards rather than sideways.
void error_line(const std::string& text) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kContentWidth * ui::theme_scale());
  ui::wrapped_label(text, ui::palette::kError);
  ImGui::PopTextWrapPos();
}

// The dot is 10 points high and is centred on the body text line. With a 16-pixel line at scale 1
// it starts floor((16 - 10) / 2) = 3 pixels down. The label then starts 16 points to the right, on
// the row's original top.
void tailscale_status_row_ui(Language language, const discovery::TailscaleSheetStatus& status) {
  const float s = ui::theme_scale();
  const ImVec2 row = ImGui::GetCursorPos();
  const float line = ui::font(ui::TextStyle::Body)->FontSize;
  ImGui::SetCursorPos(ImVec2(row.x, row.y + std::floor((line - 10.0f * s) * 0.5f)));
  // The dot is on exactly when the status carries a local Tailscale address. The same test picks
  // the label below.
  ui::status_dot(status.local_address ? ui::Dot::On : ui::Dot::Off);
  ImGui::SetCursorPos(ImVec2(row.x + 16.0f * s, row.y));
  if (status.local_address) {
    ui::label(fmt::format("{}{}{}", tr(language, UiText::TailscaleOn), kMiddleDot, status.local_address->to_string()),
              ui::palette::kText);
  } else {
    ui::label(tr(language, UiText::TailscaleOff), ui::palette::kText);
  }
}

// A button of the two-way choice, drawn selected when chosen; true when the
// other one was clicked.
bool choice_button(const std::string& label, bool chosen) { return ui::choice_button(label, chosen).clicked && !chosen; }

// Both buttons sit on one line, 8 points apart. A click on the kind already chosen changes
// nothing, because `choice_button` reports only clicks on the other one.
void tailscale_kind_choice_ui(Language language, TailscaleForm& form) {
  const float s = ui::theme_scale();
  using Kind = TailscaleForm::Kind;
  if (choice_button(std::string(tr(language, UiText::OauthClient)) + "##kind-oauth", form.kind == Kind::OauthClient)) {
    form.kind = Kind::OauthClient;
  }
  ImGui::SameLine(0.0f, 8.0f * s);
  if (choice_button(std::string(tr(language, UiText::ApiAccessToken)) + "##kind-token",
                    form.kind == Kind::ApiAccessToken)) {
    form.kind = Kind::ApiAccessToken;
  }
}

// While a fetch runs, the spinner and "checking" text replace the button, so a second link cannot
// start. Otherwise the button is disabled until the form yields a credential.
void tailscale_link_row_ui(Language language, const TailscaleForm& form, const discovery::TailscaleSheetStatus& status,
              const discovery::TailscaleHandle& state, const RepaintHook& repaint) {
  const float s = ui::theme_scale();
  if (status.fetching) {
    spinner(14.0f, ui::palette::kWeakText);
    ImGui::SameLine(0.0f, 8.0f * s);
    ui::label(tr(language, UiText::Checking), ui::palette::kWeakText);
    return;
  }
  const std::optional<store::Credential> candidate = candidate_credential(form);
  ImGui::BeginDisabled(!candidate);
  const bool clicked = ui::primary_button(std::string(tr(language, UiText::LinkTailscale)) + "##link").clicked;
  ImGui::EndDisabled();
  // The candidate is checked again because the click result is read after `EndDisabled`. Only a
  // complete credential reaches `tailscale_connect`.
  if (clicked && candidate) discovery::tailscale_connect(state, *candidate, repaint);
}

// One of two bodies is drawn. With a stored credential it shows the tailnet's device count, the
// last error, Unlink and Refresh. Without one it shows the help text, the kind choice, the fields
// for that kind, a failed link's error and the link row. "Done" is drawn under both and only sets
// `closed`; the caller closes the popup.
void tailscale_link_sheet_ui(Language language, TailscaleForm& form, const discovery::TailscaleSheetStatus& status,
          const discovery::TailscaleHandle& state, const SharedSecrets& secrets, const RepaintHook& repaint,
          bool& closed) {
  const float s = ui::theme_scale();
  const float width = kContentWidth * s;
  // The popup auto-resizes, so this zero-height dummy is what keeps it from shrinking below the
  // content width.
  ImGui::Dummy(ImVec2(width, 0.0f));  // the content is 420 points wide
  ui::label("Tailscale", ui::palette::kText, ui::TextStyle::Title);
  tailscale_status_row_ui(language, status);
  add_space(4);
  if (status.fault) error_line(tailscale_fault_text(language, *status.fault));

  if (status.has_credential) {
    ui::label(fmt::format("{}{}{}", tr(language, UiText::LinkedToTailnet), kMiddleDot, status.device_count),
              ui::palette::kText);
    if (status.last_error) error_line(tailscale_error_text(language, *status.last_error));
    if (ui::secondary_button(std::string(tr(language, UiText::UnlinkTailscale)) + "##unlink").clicked) {
      // The disconnect happens before the secret is cleared, so the next frame's credential sync
      // in `show_tailscale_sheet` finds nothing to write back.
      discovery::tailscale_disconnect(state);
      // The state's saver removes it too; a state without one still must not
      // leave the credential behind.
      (void)secrets->lock()->set_secret(discovery::kTailscaleSecretKey, std::nullopt);
    }
    ImGui::SameLine(0.0f, 8.0f * s);
    if (ui::secondary_button(std::string(tr(language, UiText::Refresh)) + "##refresh").clicked) {
      discovery::tailscale_refresh(state, repaint);
    }
  } else {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ui::wrapped_label(tr(language, UiText::TailscaleLinkHelp), ui::palette::kWeakText);
    ImGui::PopTextWrapPos();
    tailscale_kind_choice_ui(language, form);
    if (form.kind == TailscaleForm::Kind::ApiAccessToken) {
      // The token field is masked, and so is the client secret below; the client id is shown in
      // plain text.
      text_field("##tailscale-token", kTokenHint, form.token, kContentWidth, true);
    } else {
      text_field("##tailscale-client-id", tr(language, UiText::ClientId), form.client_id, kContentWidth);
      text_field("##tailscale-client-secret", tr(language, UiText::ClientSecret), form.client_secret, kContentWidth,
                 true);
    }
    // Only a failed link shows a line here. Any other result leaves the form as it is.
    if (status.link_result) {
      if (const auto* failed = std::get_if<discovery::LinkOutcome::Failed>(&status.link_result->value)) {
        error_line(tailscale_error_text(language, failed->error));
      }
    }
    tailscale_link_row_ui(language, form, status, state, repaint);
  }
  add_space(4);
  if (ui::secondary_button(std::string(common_text(language, CommonText::Done)) + "##tailscale-done").clicked) {
    closed = true;
  }
}

}  // namespace

// Only the fields of the chosen kind count; texts typed under the other kind are ignored. For a
// token, "  abc  " becomes "abc". For OAuth, an id with a blank secret yields none.
std::optional<store::Credential> candidate_credential(const TailscaleForm& form) {
  if (form.kind == TailscaleForm::Kind::ApiAccessToken) {
    std::string key = trimmed(form.token);
    if (key.empty()) return std::nullopt;
    return store::Credential{store::Credential::ApiKey{std::move(key)}};
  }
  std::string id = trimmed(form.client_id);
  std::string secret = trimmed(form.client_secret);
  if (id.empty() || secret.empty()) return std::nullopt;
  return store::Credential{store::Credential::Oauth{std::move(id), std::move(secret)}};
}

// The Rejected, ServiceError and InvalidResponse kinds are tested in turn, and any other kind is
// read as Unreachable. A service status of 503 gives the service-error text followed by " (503).".
// Unreachable gives the unreachable text, a colon and the fetch's message.
std::string tailscale_error_text(Language language, const discovery::TailscaleError& error) {
  using E = discovery::TailscaleError;
  if (std::holds_alternative<E::Rejected>(error.kind)) return std::string(tr(language, UiText::TailscaleRejected));
  if (const auto* e = std::get_if<E::ServiceError>(&error.kind)) {
    return fmt::format("{} ({}).", tr(language, UiText::TailscaleServiceError), e->status);
  }
  if (std::holds_alternative<E::InvalidResponse>(error.kind)) {
    return std::string(tr(language, UiText::TailscaleInvalidResponse));
  }
  return fmt::format("{}: {}", tr(language, UiText::TailscaleUnreachable),
                     std::get<E::Unreachable>(error.kind).message);
}

// The reason is a fixed English sentence, whatever the language. Wrapping it as Unreachable gives
// it the same "text: reason" form as a failed fetch.
std::string tailscale_fault_text(Language language, discovery::TailscaleFault fault) {
  const char* what = fault == discovery::TailscaleFault::StatePoisoned
                         ? "the Tailscale state failed; restart Vantrel to link again"
                         : "the system could not start a background task";
  return tailscale_error_text(language, {discovery::TailscaleError::Unreachable{what}});
}

bool show_tailscale_sheet(Language language, TailscaleForm& form, const discovery::TailscaleHandle& state,
                          const SharedSecrets& secrets, const RepaintHook& repaint) {
  // Without a state there is nothing to show, so the sheet reports itself closed at once.
  if (!state) return true;
  const float s = ui::theme_scale();
  // 1. What the state holds now.
  const discovery::TailscaleSheetStatus status = discovery::tailscale_sheet_status(state);

  // 2. The modal, centred, over a dimmed window; the backdrop and Escape do nothing.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The popup is opened only when it is not open yet, so it is not reopened every frame.
  if (!ImGui::IsPopupOpen(kSheetId)) ImGui::OpenPopup(kSheetId);
  // The pivot (0.5, 0.5) places the window's centre on the viewport's centre, and
  // `ImGuiCond_Always` re-applies this every frame. The size limit keeps 8 scaled points free on
  // each axis.
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(vp->Size.x - 8.0f * s, vp->Size.y - 8.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16.0f * s, 16.0f * s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 18.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f * s);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ui::straight(ui::palette::kWindow));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::straight(ui::palette::kLine46));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ui::straight(ui::black_alpha(100)));
  bool closed = false;
  if (ImGui::BeginPopupModal(kSheetId, nullptr,
                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings)) {
    // The five style variables are popped on both branches, so the push and pop count stays
    // balanced whether or not the popup drew. The three colours stay pushed until the content has
    // been drawn.
    ImGui::PopStyleVar(5);
    tailscale_link_sheet_ui(language, form, status, state, secrets, repaint, closed);
    // The popup is closed inside its own `Begin`/`End` pair, as ImGui's `CloseCurrentPopup`
    // requires.
    if (closed) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  } else {
    ImGui::PopStyleVar(5);
  }
  ImGui::PopStyleColor(3);

  // 3. The linked credential in the secrets (the state's saver normally wrote
  // it already; a failure is dropped).
  if (auto json = discovery::tailscale_stored_credential(state)) {
    auto store = secrets->lock();
    // The secret is written only when it differs, so a linked state does not rewrite the store
    // every frame. The lock is held from the comparison through the write.
    if (store->get(discovery::kTailscaleSecretKey) != *json) {
      (void)store->set_secret(discovery::kTailscaleSecretKey, *json);
    }
  }
  return closed;
}

}  // namespace vt::app
