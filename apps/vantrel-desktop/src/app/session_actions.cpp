// The host session menu's commands.
#include <algorithm>

#include "app/active_session.h"
#include "app/session_clipboard.h"
#include "keys/key_mapping.h"
#include "vt/base/overloaded.h"

namespace vt::app {
namespace {

// When SelectDisplay names either of these two ids, any pending remote size is applied and a
// Resize is sent before the selection.
constexpr uint32_t kFrontDisplayA = 0xFFFFFF01;
constexpr uint32_t kFrontDisplayB = 0xFFFFFF02;

}  // namespace

// Modifiers down in order, key down, key up, modifiers up in reverse order.
void send_combo(HostSessionWindow& w, const Shortcut& s) {
  auto* h = w.handle();
  // Keys are dropped when there is no handle, after the session closed, before the stream info
  // arrives, or in view-only mode.
  if (h == nullptr || w.closed_text || !w.stream_info || w.view_only) return;
  for (const keys::KeyEvent& k : keys::build_key_combo(s.modifiers, s.key)) {
    h->send_input(proto::WireInputEvent(proto::WireInputEvent::Key{k.keysym, k.down}));
  }
}

void SessionControl::handle_session_action(SessionAction action) {
  HostSessionWindow* w = host();
  if (w == nullptr) return;
  client::SessionHandle* h = w->handle();
  // Without a handle, commands are dropped and send results are ignored; the local window state
  // below is still updated.
  const auto send = [&](client::SessionCommand c) {
    if (h != nullptr) (void)h->send(std::move(c));
  };
  std::visit(
      base::Overloaded{
          [&](SessionAction::SelectDisplay a) {
            if (a.id == kFrontDisplayA || a.id == kFrontDisplayB) {
              // std::exchange consumes the pending size, so it is applied only once; without one,
              // the current remote_size is sent again.
              if (w->pending_remote_size) w->remote_size = *std::exchange(w->pending_remote_size, std::nullopt);
              send(client::SessionCommand::Resize{w->remote_size.width, w->remote_size.height});
            }
            send(client::SessionCommand::SelectDisplay{a.id});
            w->view_transform = ViewTransform{};
          },
          [&](SessionAction::FitFrontWindow) { send(client::SessionCommand::FitFrontWindow{}); },
          [&](SessionAction::PrivacyMode a) {
            send(client::SessionCommand::SetPrivacyMode{a.on});
            // The flag follows the request even when no handle existed to send it.
            w->privacy_mode = a.on;
          },
          [&](SessionAction::Sound a) {
            send(client::SessionCommand::SetAudio{a.on});
            w->sound_on = a.on;
            // Turning sound off also empties the audio ring, so samples already queued are
            // dropped; the setting is stored as "1" or "0" even without a session handle.
            if (!a.on && ctx_.audio_ring && ctx_.audio_ring->ring) media::clear_audio_ring(*ctx_.audio_ring->ring);
            (void)ctx_.library->set_setting(store::kSettingAudio, a.on ? "1" : "0");
          },
          [&](SessionAction::SyncClipboard a) {
            w->sync_clipboard = a.on;
            if (w->clipboard_sync) w->clipboard_sync->set_enabled(a.on);
            // Without a saved computer, only the window flag and the sync state change.
            if (!w->computer) return;
            auto it = std::ranges::find(ctx_.library->computers, w->computer->id, &store::Computer::id);
            // The library is saved only when its stored value actually changes; the window's own
            // copy of the computer is updated in either case.
            if (it != ctx_.library->computers.end() && it->sync_clipboard != a.on) {
              it->sync_clipboard = a.on;
              (void)store::save_library(*ctx_.library);
            }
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
