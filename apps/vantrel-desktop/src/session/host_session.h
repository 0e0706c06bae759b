#pragma once
// The state of one host session window and what the window does with the
// session's events: turning them into state, the end decision (reconnect on
// its own, fall back to screen sharing, or show why it ended) and carrying
// what the session learned about the host into the saved computer.
//
// Everything here runs on the window's thread and takes the current instant
// from its caller, so the decisions run on a simulated clock in tests. The
// session views draw from these records and only fill in their own members.
#include <array>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "input/key_mapping.h"
#include "input/view_transform.h"
#include "render/cursor_cache.h"
#include "session/transfer_list.h"
#include "text/text_tables.h"
#include "session/view_state.h"
#include "vt/client/runner.h"
#include "vt/client/session_event.h"
#include "vt/client/session_handle.h"
#include "vt/platform/clipboard_sync.h"
#include "vt/proto/messages.h"
#include "vt/store/computer.h"
#include "vt/store/desktop_store.h"
#include "vt/store/library.h"

namespace vt::app {

// Retries of a session lost after its stream started, and of one opened to
// wake the computer; the pause before each.
inline constexpr uint32_t kReconnectLimit = 3;
inline constexpr uint32_t kWakeReconnectLimit = 8;
inline constexpr std::chrono::seconds kReconnectDelay{2};

// The host details the session reported, waiting to be saved.
struct PendingHostInfo {
  std::vector<proto::MacAddress> mac_addresses;
  std::optional<uint8_t> platform;
};

// The state of one host session window: the view's state (the toolbar
// starts hidden) and the host session's own. The runner is absent only in
// tests that drive the decisions without a session.
struct HostSessionWindow : SessionViewState {
  HostSessionWindow() { toolbar_visible = false; }

  std::optional<client::SessionRunner> runner;
  std::optional<store::Computer> computer;  // none: opened on a typed address
  std::string address_text;                 // the computer's name, or the typed address
  bool allow_fallback = false;
  bool fallback_requested = false;
  std::optional<std::string> pairing_code;
  bool pairing_answered = false;
  std::optional<client::SessionEvent::StreamStarted> stream_info;
  bool stalled = false;
  bool chroma444 = false;
  uint32_t reconnect_attempt = 0;
  bool wake = false;
  std::optional<Clock::time_point> reconnect_due;
  std::optional<std::string> reached_address;
  std::optional<proto::Key32> pending_host_key;
  std::optional<PendingHostInfo> pending_host_info;
  std::optional<client::SessionEvent::HostInfo> host_details;
  bool privacy_mode = false;
  uint8_t host_state = 1;  // 0: the host cannot apply mouse and keyboard yet
  std::optional<client::SessionEvent::Stats> stats;
  std::vector<proto::DisplayEntry> displays;
  uint32_t current_display = 0;
  std::optional<client::SessionEvent::CursorState> cursor_state;
  // Cursor ids whose image the session was asked for and has not yet given.
  std::vector<uint32_t> missing_cursor_images;
  // The host's cursor pictures (a picture is asked for only while its id has none).
  CursorCache cursors;
  // Clipboard content from the host, waiting for the local clipboard (session
  // control writes it through `clipboard_sync` after each frame's events).
  std::vector<std::variant<std::string, proto::Bytes>> incoming_clipboard;
  // Files sent and received, oldest first.
  std::vector<TransferRow> transfers;
  RevealError reveal_error = std::make_shared<base::Locked<std::optional<std::string>>>();
  bool sound_on = true;
  client::Viewport remote_size;                     // the size last requested from the host
  std::optional<client::Viewport> pending_remote_size;  // a window size waiting to be sent
  std::optional<Clock::time_point> pending_since;  // when the pending size was first seen

  // The session's command handle; null without a runner.
  client::SessionHandle* handle() const { return runner ? runner->session().get() : nullptr; }
};

// What a step of the event drain needs besides the window.
struct HostEventContext {
  Language language = Language::English;
  store::DesktopStore* desktop_store = nullptr;
  Clock::time_point now;
};

// One event of the runner's channel, in arrival order.
void handle_runner_event(HostSessionWindow& window, client::RunnerEvent event, const HostEventContext& ctx);

// The end of a session: retry, fall back, or show the reason.
void decide_session_end(HostSessionWindow& window, const client::SessionError& error, const HostEventContext& ctx);

// Takes the window's learnings out and applies them to the saved computer with
// the window computer's id (saving the library only when that changed it; a
// failed save is ignored), then refreshes the window's copy. A window without
// a computer drops them.
void apply_session_learnings(HostSessionWindow& window, store::Library& library);

inline constexpr std::chrono::seconds kAddressCheckInterval{2};

// This PC's interface addresses (loopback left out), sorted.
std::vector<std::string> read_local_addresses();

// The address check of a host session: at most every 2 s re-reads the
// addresses and tells an open session when they changed.
struct AddressWatch {
  std::vector<std::string> addresses;
  Clock::time_point checked_at;
  std::function<std::vector<std::string>()> read = read_local_addresses;

  // True when the list was read and differs from the kept one.
  bool check(Clock::time_point now);
};

// The host branch's timers after the events: the network notice and the
// clipboard poll time. `poll_clipboard` is called when a poll is due.
void host_timers(HostSessionWindow& window, AddressWatch& watch, Clock::time_point now,
                 const std::function<void(HostSessionWindow&)>& poll_clipboard);

// "aa:bb:cc:dd:ee:ff".
std::string mac_text(const proto::MacAddress& mac);

// The dotted text of an IPv4 address in 10/8, 172.16/12 or 192.168/16.
std::optional<std::string> private_ipv4_text(const net::SocketAddress& address);

// Writes the content the host sent (`incoming_clipboard`, in arrival order)
// to the local clipboard and empties the list.
void apply_host_clipboard(HostSessionWindow& window);

// Nothing is sent after the session closed, before the first stream, or in a
// view-only session.
bool may_send(const HostSessionWindow& w);

}  // namespace vt::app
