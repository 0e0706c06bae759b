/*
 * Turns events from a host session's runner into state on its window, and later folds what the
 * session learnt into the saved library. Runner events reach `handle_session_event`, which updates
 * pairing, stream, cursor, display, clipboard and statistics fields; a close goes through
 * `decide_session_end`, which schedules a reconnect, asks for a fallback or sets the closing text,
 * and only the first closing text stays. `apply_session_learnings` takes the reached address, host
 * key and host info that events left pending and writes them into the matching saved computer.
 * `host_timers` reports local address changes to the session and polls the clipboard while a
 * stream runs.
 */
#include "session/host_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "session/session_clipboard.h"
#include "text/error_texts.h"
#include "vt/base/overloaded.h"
#include "vt/discovery/local_addresses.h"
#include "vt/store/targets.h"

namespace vt::app {
namespace {

using Ev = client::SessionEvent;

// Each cursor id is asked for once: not when its image is already held, nor while an earlier
// request waits; the id leaves the waiting list when its image arrives.
void ask_cursor_image(HostSessionWindow& w, uint32_t id) {
  if (w.cursors.has(id)) return;
  if (std::ranges::find(w.missing_cursor_images, id) != w.missing_cursor_images.end()) return;
  w.missing_cursor_images.push_back(id);
  if (auto* h = w.handle()) h->request_cursor_image(id);
}

void handle_session_event(HostSessionWindow& w, Ev event, const HostEventContext& ctx) {
  // Transfer events are consumed there and go no further.
  if (apply_transfer_event(w.transfers, event, ctx.language, ctx.now)) return;
  std::visit(
      base::Overloaded{
          [&](Ev::HostReached& e) { w.reached_address = private_ipv4_text(e.peer); },
          [&](Ev::PairingCode& e) {
            w.pairing_code = std::move(e.code);
            w.pairing_answered = false;
          },
          [&](Ev::PairingResult&) { w.pairing_code.reset(); },
          [&](Ev::HostKey& e) {
            // Only a window without a saved computer writes the key to the desktop store; for a
            // saved computer the key waits in `pending_host_key` for `apply_session_learnings`.
            if (ctx.desktop_store != nullptr && !w.computer) {
              (void)store::store_set_host_key(*ctx.desktop_store, w.address_text, e.key);
            }
            w.pending_host_key = e.key;
          },
          [&](Ev::StreamStarted& e) {
            // A started stream clears the stall, the reconnect count, the wake flag and the
            // banner.
            w.stream_info = e;
            w.pairing_code.reset();
            w.stalled = false;
            w.reconnect_attempt = 0;
            w.wake = false;
            w.banner.reset();
          },
          [&](Ev::StreamRestarted& e) { w.chroma444 = e.params.chroma444; },
          [&](Ev::CursorState& e) {
            // A behind-pointer state for the cursor already held leaves the stored state
            // untouched; any other state replaces it.
            const bool keep = e.behind_pointer && w.cursor_state && w.cursor_state->cursor_id == e.cursor_id;
            if (!keep) w.cursor_state = e;
            if (w.cursor_state) ask_cursor_image(w, w.cursor_state->cursor_id);
          },
          [&](Ev::CursorImage& e) {
            std::erase(w.missing_cursor_images, e.cursor_id);
            w.cursors.pending.push_back(std::move(e));
          },
          [&](Ev::Displays& e) {
            w.displays = std::move(e.displays);
            w.current_display = e.current_id;
          },
          [&](Ev::HostInfo& e) {
            w.privacy_mode = (e.flags & proto::kHostFlagBit0) != 0;
            // The MAC addresses are copied here before `e` is moved into `host_details` on the
            // next line; reversing the two would read a moved-from event.
            w.pending_host_info =
                PendingHostInfo{e.mac_addresses, e.options ? e.options->platform : std::optional<uint8_t>{}};
            w.host_details = std::move(e);
          },
          [&](Ev::HostState& e) { w.host_state = e.state; },
          [&](Ev::ClipboardText& e) { w.incoming_clipboard.emplace_back(std::move(e.text)); },
          [&](Ev::ClipboardImage& e) { w.incoming_clipboard.emplace_back(std::move(e.png)); },
          [&](Ev::Stats& e) {
            // Any frames per second above zero means pictures flow again, which clears the stall.
            if (e.fps > 0) w.stalled = false;
            w.stats = e;
          },
          [&](Ev::Stalled&) { w.stalled = true; },
          [&](Ev::Reconnected&) { w.stalled = false; },
          [&](Ev::Closed& e) { decide_session_end(w, e.error, ctx); },
          [](auto&) {},  // pictures, sound, dropped frames, front window, probe replies
      },
      event.value);
}

}  // namespace

std::optional<std::string> private_ipv4_text(const net::SocketAddress& address) {
  if (!address.is_v4()) return std::nullopt;
  const auto b = address.v4_bytes();
  // The private ranges 10/8, 172.16/12 and 192.168/16: for 172, masking the second byte with 0xF0
  // accepts 16..31, so 172.31 passes and 172.32 does not.
  const bool is_private =
      b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0U) == 16) || (b[0] == 192 && b[1] == 168);
  if (!is_private) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string mac_text(const proto::MacAddress& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void handle_runner_event(HostSessionWindow& w, client::RunnerEvent event, const HostEventContext& ctx) {
  std::visit(base::Overloaded{
                 [&](client::RunnerEvent::Session& s) { handle_session_event(w, std::move(s.event), ctx); },
                 [&](client::RunnerEvent::ChromaFallback&) {
                   w.chroma444 = false;
                   w.banner = Banner{std::string(tr(ctx.language, UiText::Switched444To420)), ctx.now};
                 },
                 [](client::RunnerEvent::DecoderRestart&) {},
                 [&](client::RunnerEvent::NoDecoder&) {
                   // Without a hardware decoder the window either asks for a fallback or closes
                   // with a text.
                   if (w.allow_fallback) {
                     w.fallback_requested = true;
                   } else {
                     w.closed_text = std::string(common_text(ctx.language, CommonText::NoHardwareDecoder));
                   }
                 },
             },
             event.value);
}

void decide_session_end(HostSessionWindow& w, const client::SessionError& error, const HostEventContext& ctx) {
  if (w.closed_text) return;  // the first reason stays
  // A peer that stops responding before any stream started triggers a fallback when one is
  // allowed; without a stream or wake flag the session closes at once.
  if (error.kind == client::SessionError::NotResponding) {
    const bool no_stream = !w.stream_info;
    if (no_stream && w.allow_fallback) {
      w.fallback_requested = true;
      return;
    }
    if (!no_stream || w.wake) {
      const uint32_t limit = w.wake ? kWakeReconnectLimit : kReconnectLimit;
      // Attempts count up to the limit (a larger one while waking), each marking the window
      // stalled and due to reconnect after the delay; at the limit the session closes with the
      // error's text.
      if (w.reconnect_attempt < limit) {
        w.reconnect_attempt += 1;
        w.stalled = true;
        w.reconnect_due = ctx.now + kReconnectDelay;
        return;
      }
    }
  }
  w.closed_text = session_error_text(ctx.language, error);
}

void apply_session_learnings(HostSessionWindow& w, store::Library& library) {
  // The pending values are taken out even when nothing is saved, so each is applied at most once.
  auto reached = std::exchange(w.reached_address, std::nullopt);
  auto key = std::exchange(w.pending_host_key, std::nullopt);
  auto info = std::exchange(w.pending_host_info, std::nullopt);
  if (!w.computer || (!reached && !key && !info)) return;
  const auto find = [&]() -> store::Computer* {
    auto it = std::ranges::find(library.computers, w.computer->id, &store::Computer::id);
    return it == library.computers.end() ? nullptr : &*it;
  };
  if (store::Computer* saved = find()) {
    // The copy taken beforehand lets the library be saved only when the entry really changed.
    const store::Computer before = *saved;
    if (reached) saved->local_address = *reached;
    if (key) {
      store::set_host_key(*saved, *key);
      saved->has_realtime_host = true;
    }
    if (info) {
      // Only Mac and Windows set the platform; any other value leaves the saved one.
      if (info->platform == proto::kPlatformMac) store::set_host_platform(*saved, store::HostPlatform::Mac);
      if (info->platform == proto::kPlatformWindows) store::set_host_platform(*saved, store::HostPlatform::Windows);
      // An empty MAC list keeps the wake addresses already saved.
      if (!info->mac_addresses.empty()) {
        saved->wake_addresses.clear();
        for (const auto& m : info->mac_addresses) saved->wake_addresses.push_back(mac_text(m));
      }
    }
    if (!(*saved == before)) (void)store::save_library(library);
  }
  // The window's copy of the computer is refreshed from the saved entry, whether or not anything
  // changed.
  if (const store::Computer* saved = find()) {
    w.computer = *saved;
    w.swap_control_command = saved->swap_control_command;
  }
}

std::vector<std::string> read_local_addresses() {
  std::vector<std::string> out;
  for (const auto& a : discovery::local_addresses()) out.push_back(a.to_string());
  return out;
}

bool AddressWatch::check(Clock::time_point now) {
  // Reads the addresses at most once per interval; a time before the last check reads nothing and
  // leaves the check time unchanged.
  if (now < checked_at || now - checked_at < kAddressCheckInterval) return false;
  checked_at = now;
  auto fresh = read();
  // The lists are compared in order, so the same addresses in a different order count as a change.
  const bool changed = fresh != addresses;
  addresses = std::move(fresh);
  return changed;
}

void host_timers(HostSessionWindow& w, AddressWatch& watch, Clock::time_point now,
                 const std::function<void(HostSessionWindow&)>& poll_clipboard) {
  // A closed session is not told about network changes.
  if (watch.check(now) && !w.closed_text) {
    if (auto* h = w.handle()) (void)h->send(client::SessionCommand::NetworkChanged{});
  }
  if (w.stream_info && !w.closed_text && clipboard_poll_due(w.last_clipboard_poll, now) && poll_clipboard) {
    poll_clipboard(w);
  }
}

// Input may go to the host only while the session is open, a stream runs and the window is not
// view-only.
bool may_send(const HostSessionWindow& w) { return !w.closed_text && w.stream_info && !w.view_only; }

void apply_host_clipboard(HostSessionWindow& w) {
  // The queue is emptied even without clipboard sync, so items received meanwhile are dropped, not
  // kept for later.
  auto incoming = std::exchange(w.incoming_clipboard, {});
  if (!w.clipboard_sync) return;
  for (auto& item : incoming) {
    auto content = std::visit(base::Overloaded{
                                  [](std::string& text) { return platform::ClipboardContent::text(std::move(text)); },
                                  [](proto::Bytes& png) { return platform::ClipboardContent::image(std::move(png)); },
                              },
                              item);
    (void)platform::apply_remote_clipboard(*w.clipboard_sync, content);
  }
}

}  // namespace vt::app
