#pragma once
// Starting a host session.
//
// One session runs on one "vantrel-session" thread that owns every connection
// of the session. It resolves every endpoint at once (one short-lived
// "vantrel-resolve" thread per endpoint and attempt), opens one UDP socket and
// one `Connection` per resolved address (each with its "vantrel-receive"
// thread) and lets them race:
//
//   endpoints ──resolve──▶ addresses ──▶ candidate per address, each says Hello
//   first candidate that reaches the expected host ──▶ current; the others close
//   a host with another key (where tolerated) ──▶ held 1.5 s, current only if
//                                                  no better candidate came
//
// The current connection's `Stalled` (or `NetworkChanged`) starts a retry
// cycle: the endpoints are resolved again every 3.5 s for up to 24 s; a new
// candidate that reaches the expected host becomes current (`Reconnected`).
// Commands sent before a connection is current are kept (input, clipboard
// markers and pastes, in order), remembered (settings) or refused (`SendFile`
// gives `TransferFailed` "not connected"). The host's Opus audio is decoded on
// the session thread (`AudioPcm`). Every ending emits `Closed` exactly once,
// as the last event; the thread then closes its connections and ends by
// itself (nobody joins it).
#include <chrono>
#include <memory>

#include "vt/base/clock.h"
#include "vt/client/session_config.h"
#include "vt/client/session_handle.h"

namespace vt::client {

// Timings of the session thread, with the reason for each.
struct SessionLimits {
  // A candidate that reached a host with another key waits this long for a
  // candidate with the expected key before it is made current.
  static constexpr base::SessionTime hold_back = std::chrono::milliseconds(1500);
  // An attempt of a retry cycle has this long to reach the host before its
  // candidates are cut...
  static constexpr base::SessionTime attempt_window = std::chrono::milliseconds(2500);
  // ...and the next attempt follows this much later (attempts 3.5 s apart).
  static constexpr base::SessionTime attempt_pause = std::chrono::seconds(1);
  // Whole seconds after which a retry cycle makes no further attempt.
  static constexpr int64_t cycle_limit_seconds = 24;
  // A cycle that found nothing ends quietly while the old connection heard the
  // host this recently.
  static constexpr base::SessionTime live_silence = std::chrono::milliseconds(1200);
  // The inbox wait when no timer is pending.
  static constexpr std::chrono::milliseconds idle_wait{200};
};

// Starts the session thread and returns the owner's handle at once. A thread
// that cannot be started is a fatal error ("spawn the session thread").
std::shared_ptr<SessionHandle> spawn_session(SessionConfig config);

}  // namespace vt::client
