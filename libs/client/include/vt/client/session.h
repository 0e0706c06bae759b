#pragma once
// Starting a host session.
//
// One session runs on one "vantrel-session" thread. Its decisions (the
// candidate race, the hold-back of another key, promotion, the retry cycle,
// command dispatch and audio decoding) are the passive `SessionCore`
// (session_core.h); the thread only moves things in and out of it:
//
//   inbox (commands, datagrams, resolution answers) ──▶ SessionCore ──▶ events
//   timers: the inbox wait ends at the core's `next_wake`, then `tick`
//   the core's outputs: one short-lived "vantrel-resolve" thread per endpoint
//   and attempt; one UDP socket with its "vantrel-receive" thread per
//   connection; datagrams sent on those sockets
//
// Received files and the trust store's saves are written on the session's
// "vantrel-writer" thread (file_writer.h), never on the session thread.
//
// Every ending emits `Closed` exactly once, as the last event; the thread then
// closes its connections and ends by itself (nobody joins it).
#include <chrono>
#include <memory>

#include "vt/base/clock.h"
#include "vt/client/session_config.h"
#include "vt/client/session_core.h"
#include "vt/client/session_handle.h"

namespace vt::client {

// Starts the session thread and returns the owner's handle at once. A thread
// that cannot be started is a fatal error ("spawn the session thread").
std::shared_ptr<SessionHandle> spawn_session(SessionConfig config);

}  // namespace vt::client
