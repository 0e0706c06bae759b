// The session menu's commands, for both kinds of session.
#include <algorithm>

#include "session/active_session.h"
#include "session/session_clipboard.h"
#include "input/key_mapping.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

constexpr uint32_t kFrontDisplayA = 0xFFFFFF01;
constexpr uint32_t kFrontDisplayB = 0xFFFFFF02;

}  // namespace

// Modifiers down in order, key down, key up, modifiers up in reverse order.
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

namespace {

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
                              const std::function<void()>& start_paste) {
  // View-only means nothing reaches the server: no shortcut, no pasted text.
  const bool input = vnc_input_allowed(w);
  std::visit(base::Overloaded{
                 [&](SessionAction::SyncClipboard a) {
                   w.sync_clipboard = a.on;
                   w.computer.sync_clipboard = a.on;
                   if (w.clipboard_sync) w.clipboard_sync->set_enabled(a.on);
                 },
                 [&](SessionAction::PastePcClipboard) {
                   // The clipboard is read on its own thread; a later frame
                   // sends the text and the paste keystroke (poll_vnc_clipboard).
                   if (input && start_paste) start_paste();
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
    apply_vnc_session_action(*v, std::move(action), [v] { start_clipboard_paste(v->clipboard_sync); });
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
            // The clipboard is read on its own thread; a later frame sends it
            // (send_host_paste).
            if (w->view_only || h == nullptr) return;
            start_clipboard_paste(w->clipboard_sync);
          },
          [&](SessionAction::ShortcutKeys& a) { send_combo(*w, a.shortcut); },
          [&](SessionAction::ShowStatistics a) { w->show_statistics = a.on; },
      },
      action.value);
}

}  // namespace vt::app
