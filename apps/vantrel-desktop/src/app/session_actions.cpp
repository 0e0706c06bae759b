// The session menu's commands, for both kinds of session.
#include <algorithm>

#include "app/active_session.h"
#include "app/session_clipboard.h"
#include "keys/key_mapping.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

constexpr uint32_t kFrontDisplayA = 0xFFFFFF01;
constexpr uint32_t kFrontDisplayB = 0xFFFFFF02;
constexpr std::size_t kPasteTextLimit = 8 * 1024 * 1024;

// The paste keystroke: Control+V toward Windows, Command+V elsewhere.
Shortcut paste_shortcut(bool windows) {
  return Shortcut{{windows ? keys::kKeysymControlL : keys::kKeysymSuperL}, keys::kKeysymV, UiText::PastePcClipboard};
}

// Modifiers down in order, key down, key up, modifiers up in reverse order;
// sent only while the session streams, is open and takes input.
void send_combo(HostSessionWindow& w, const Shortcut& s) {
  auto* h = w.handle();
  if (h == nullptr || w.closed_text || !w.stream_info || w.view_only) return;
  for (const keys::KeyEvent& k : keys::build_key_combo(s.modifiers, s.key)) {
    h->send_input(proto::WireInputEvent(proto::WireInputEvent::Key{k.keysym, k.down}));
  }
}

void send_combo(VncSessionWindow& w, const Shortcut& s) {
  if (!w.session) return;
  for (const keys::KeyEvent& k : keys::build_key_combo(s.modifiers, s.key)) {
    (void)w.session->commands.send(rfb::VncCommand::Key{k.down, k.keysym});
  }
}

// The computer's saved sync flag follows the menu.
void save_sync_clipboard(store::Library& library, const std::string& id, bool on) {
  auto it = std::ranges::find(library.computers, id, &store::Computer::id);
  if (it != library.computers.end() && it->sync_clipboard != on) {
    it->sync_clipboard = on;
    (void)store::save_library(library);
  }
}

}  // namespace

bool vnc_input_allowed(const VncSessionWindow& w) { return !w.closed_text && !w.sign_in && !w.view_only; }

void apply_vnc_session_action(VncSessionWindow& w, SessionAction action,
                              const std::function<std::optional<std::string>()>& paste_text) {
  // View-only means nothing reaches the server: no shortcut, no pasted text.
  const bool input = vnc_input_allowed(w);
  std::visit(base::Overloaded{
                 [&](SessionAction::SyncClipboard a) {
                   w.sync_clipboard = a.on;
                   w.computer.sync_clipboard = a.on;
                   if (w.clipboard_sync) w.clipboard_sync->set_enabled(a.on);
                 },
                 [&](SessionAction::PastePcClipboard) {
                   if (!input || !paste_text || !w.session) return;
                   std::optional<std::string> text = paste_text();
                   if (!text || text->empty() || text->size() > kPasteTextLimit) return;
                   (void)w.session->commands.send(rfb::VncCommand::Clipboard{std::move(*text)});
                   send_combo(w, paste_shortcut(w.computer.host_platform == "windows"));
                 },
                 [&](SessionAction::ShortcutKeys& a) {
                   if (input) send_combo(w, a.shortcut);
                 },
                 [&](SessionAction::ShowStatistics a) { w.show_statistics = a.on; },
                 // Displays, the front window, privacy and sound are the host's.
                 [](auto&) {},
             },
             action.value);
}

void SessionControl::handle_session_action(SessionAction action) {
  if (VncSessionWindow* v = vnc()) {
    const bool sync = std::holds_alternative<SessionAction::SyncClipboard>(action.value);
    apply_vnc_session_action(*v, std::move(action), [v] { return vnc_paste_text(*v); });
    if (sync) save_sync_clipboard(*ctx_.library, v->computer.id, v->sync_clipboard);
    return;
  }
  HostSessionWindow* w = host();
  if (w == nullptr) return;
  client::SessionHandle* h = w->handle();
  const auto send = [&](client::SessionCommand c) {
    if (h != nullptr) (void)h->send(std::move(c));
  };
  std::visit(
      base::Overloaded{
          [&](SessionAction::SelectDisplay a) {
            if (a.id == kFrontDisplayA || a.id == kFrontDisplayB) {
              if (w->pending_remote_size) w->remote_size = *std::exchange(w->pending_remote_size, std::nullopt);
              send(client::SessionCommand::Resize{w->remote_size.width, w->remote_size.height});
            }
            send(client::SessionCommand::SelectDisplay{a.id});
            w->view_transform = ViewTransform{};
          },
          [&](SessionAction::FitFrontWindow) { send(client::SessionCommand::FitFrontWindow{}); },
          [&](SessionAction::PrivacyMode a) {
            send(client::SessionCommand::SetPrivacyMode{a.on});
            w->privacy_mode = a.on;
          },
          [&](SessionAction::Sound a) {
            send(client::SessionCommand::SetAudio{a.on});
            w->sound_on = a.on;
            if (!a.on && ctx_.audio_ring && ctx_.audio_ring->ring) media::clear_audio_ring(*ctx_.audio_ring->ring);
            (void)ctx_.library->set_setting(store::kSettingAudio, a.on ? "1" : "0");
          },
          [&](SessionAction::SyncClipboard a) {
            w->sync_clipboard = a.on;
            if (w->clipboard_sync) w->clipboard_sync->set_enabled(a.on);
            if (!w->computer) return;
            save_sync_clipboard(*ctx_.library, w->computer->id, a.on);
            w->computer->sync_clipboard = a.on;
          },
          [&](SessionAction::PastePcClipboard) {
            // View-only: nothing reaches the host, the pasted content neither.
            if (w->view_only) return;
            if (!ctx_.clipboard || h == nullptr) return;
            platform::ClipboardContent local = ctx_.clipboard->read_content();
            if (!platform::clipboard_content_within_limits(local)) return;
            std::optional<client::ClipboardContent> content;
            if (auto* text = std::get_if<platform::ClipboardContent::Text>(&local.value)) {
              content = std::move(text->text);
            } else {
              content = client::ClipboardPng{std::move(std::get<platform::ClipboardContent::Image>(local.value).png)};
            }
            if (h->shared() && h->shared()->supports_clipboard_marker()) {
              const uint32_t marker = h->send_clipboard_marker();
              h->send_paste_clipboard(marker, std::move(*content));
              return;
            }
            if (auto* text = std::get_if<std::string>(&*content)) {
              send(client::SessionCommand::ClipboardText{std::move(*text)});
            } else {
              h->send_clipboard_image(std::move(std::get<client::ClipboardPng>(*content).png));
            }
            const bool windows = w->host_details && w->host_details->options &&
                                 w->host_details->options->platform == proto::kPlatformWindows;
            send_combo(*w, paste_shortcut(windows));
          },
          [&](SessionAction::ShortcutKeys& a) { send_combo(*w, a.shortcut); },
          [&](SessionAction::ShowStatistics a) { w->show_statistics = a.on; },
      },
      action.value);
}

}  // namespace vt::app
