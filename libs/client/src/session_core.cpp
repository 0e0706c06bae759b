/*
 * Drives a client session as a state machine with no I/O of its own. Callers feed it time,
 * datagrams, resolution results and commands, and collect SessionOutput requests (resolve, open,
 * send, close) and SessionEvents through take_outputs and take_events. It resolves each endpoint
 * and opens a candidate Connection per address. A candidate that reaches the host with a known key
 * becomes current and the others are closed, while candidates without a current are held or
 * dropped. A network change or a stall starts a retry cycle of timed resolve attempts while the
 * current connection stays up. Once Closed is emitted the session is finished, the event handlers
 * return early, and next_wake tells the caller when tick is next due.
 */
#include "vt/client/session_core.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "vt/base/log.h"
#include "vt/base/overloaded.h"

namespace vt::client {

using base::Overloaded;
using base::SessionTime;

namespace {

// The session's view of the owner's trust store: a newly paired host is
// trusted at once for this session, and the store records (and saves) it on
// the writer's thread.
class WriterTrustStore final : public crypto::TrustStore {
 public:
  WriterTrustStore(std::shared_ptr<crypto::TrustStore> store, std::shared_ptr<FileWriter> writer)
      : store_(std::move(store)), writer_(std::move(writer)) {}

  // A host trusted during this session counts at once, even before the writer thread has saved it.
  bool is_trusted(const std::array<uint8_t, 32>& host_key) override {
    return recorded_.contains(host_key) || store_->is_trusted(host_key);
  }
  // The store's own error is logged on the writer's thread; the connection goes on either way.
  std::expected<void, std::string> trust(const std::array<uint8_t, 32>& host_key,
                                         std::string_view display_name) override {
    // Always reports success: the key is recorded in memory first, and saving is posted to the
    // writer with copies of the store, key and name.
    recorded_.insert(host_key);
    writer_->post([store = store_, host_key, name = std::string(display_name)] {
      if (auto saved = store->trust(host_key, name); !saved) base::log_error("trust store: {}", saved.error());
    });
    return {};
  }

 private:
  std::shared_ptr<crypto::TrustStore> store_;
  std::shared_ptr<FileWriter> writer_;
  std::set<std::array<uint8_t, 32>> recorded_;  // touched on the session thread only
};

}  // namespace

// The trust store is wrapped only when one was given. The settings that commands can change are
// copied into members, so config_ keeps the starting values.
SessionCore::SessionCore(SessionConfig config, std::shared_ptr<SessionShared> shared)
    : config_(std::move(config)), shared_(std::move(shared)), file_writer_(std::make_shared<FileWriter>()) {
  if (config_.trust_store)
    config_.trust_store = std::make_shared<WriterTrustStore>(std::move(config_.trust_store), file_writer_);
  stream_ = config_.stream;
  viewport_ = config_.viewport;
  pinned_host_key_ = config_.pinned_host_key;
  audio_ = config_.audio;
  decode_audio_ = config_.decode_audio;
  privacy_mode_ = config_.privacy_mode;
}

// The identity must load first; a missing source or a failure ends the session at once. The
// connect deadline is counted from now, and an empty endpoint list ends the session before any
// resolve.
void SessionCore::start(SessionTime now) {
  std::expected<crypto::KeyPair, std::string> id =
      config_.identity ? config_.identity->identity() : std::unexpected(std::string("no identity source"));
  if (!id) {
    end_session_with(SessionError::identity(id.error()));
    return;
  }
  identity_ = *id;
  // This limit holds only until a connection is promoted, which clears it.
  give_up_at_ = now + std::chrono::duration_cast<SessionTime>(config_.connect_timeout);
  if (config_.endpoints.empty()) {
    end_session_with(SessionError::network("no address"));
    return;
  }
  start_resolve();
}

std::vector<SessionOutput> SessionCore::take_outputs() {
  // Moving and then clearing leaves the buffer empty for the next round, whatever state the move
  // left it in.
  std::vector<SessionOutput> out = std::move(outputs_);
  outputs_.clear();
  return out;
}

std::vector<SessionEvent> SessionCore::take_events() {
  std::vector<SessionEvent> out = std::move(events_);
  events_.clear();
  return out;
}

const Connection* SessionCore::connection(uint64_t id) const {
  for (const auto& slot : slots_)
    if (slot->id == id) return &slot->connection;
  return nullptr;
}

// Returns the earliest of these: the deadlines of connections without error, each slot's promote
// time or end of hold-back, the connect limit, and the retry's next attempt. Returns nullopt when
// finished or when nothing is pending.
std::optional<SessionTime> SessionCore::next_wake() const {
  if (finished_) return std::nullopt;
  std::optional<SessionTime> wake;
  auto consider = [&](std::optional<SessionTime> t) {
    if (t && (!wake || *t < *wake)) wake = t;
  };
  for (const auto& slot : slots_) {
    if (!slot->connection.error()) consider(slot->connection.next_deadline());
    if (slot->promote_at) {
      consider(slot->promote_at);
    } else if (slot->held_since) {
      consider(*slot->held_since + SessionLimits::hold_back);
    }
  }
  consider(give_up_at_);
  if (retry_running()) {
    // With no attempt scheduled, the wake is the end of the attempt window counted from the last
    // attempt.
    consider(next_attempt_at_ ? next_attempt_at_ : std::optional(*last_attempt_at_ + SessionLimits::attempt_window));
  }
  return wake;
}

void SessionCore::tick(SessionTime now) {
  if (finished_) return;
  // Every live connection whose timer has come; the list of due ids is taken first.
  std::vector<uint64_t> due;
  for (const auto& slot : slots_) {
    if (slot->connection.error()) continue;
    auto d = slot->connection.next_deadline();
    if (d && *d <= now) due.push_back(slot->id);
  }
  // Each id is looked up again, since servicing an earlier one may have removed slots or ended the
  // session.
  for (auto id : due) {
    auto* slot = find_slot(id);
    if (!slot || slot->connection.error()) continue;
    slot->connection.tick(now);
    service_connection(id, now);
    if (finished_) return;
  }

  // A held candidate whose time is up; the connect time limit.
  if (!current_) {
    for (const auto& slot : slots_) {
      if (slot->held_since && *slot->held_since + SessionLimits::hold_back <= now) {
        promote_connection(slot->id, now);
        break;
      }
    }
    if (finished_) return;
    // The connect limit applies only while no connection is current.
    if (!current_ && give_up_at_ && *give_up_at_ <= now) {
      end_session_with(SessionError::NotResponding);
      return;
    }
  }

  // The retry cycle is stepped last, after connections and promotions have been served.
  retry_step(now);
}

void SessionCore::fail(SessionError error) { end_session_with(std::move(error)); }

// Closes every slot without emitting Closed or marking the session finished.
void SessionCore::shutdown(SessionTime now) { close_all_except(std::nullopt, now); }

// ---- Resolution and candidates -------------------------------------------------

void SessionCore::start_resolve() {
  // A new generation makes answers of earlier rounds stale; one answer is expected per endpoint.
  ++generation_;
  pending_resolutions_ = config_.endpoints.size();
  for (std::size_t i = 0; i < config_.endpoints.size(); ++i) {
    // Each Resolve carries the endpoint index and generation, which come back in handle_resolved.
    outputs_.push_back(SessionOutput::Resolve{i, config_.endpoints[i].address, generation_});
  }
}

// Datagrams for ids already removed are dropped.
void SessionCore::handle_datagram(uint64_t id, std::span<const uint8_t> bytes, SessionTime now) {
  if (finished_) return;
  auto* slot = find_slot(id);
  if (!slot) return;
  slot->connection.handle_datagram(bytes, now);
  service_connection(id, now);
}

void SessionCore::handle_command(SessionCommand command, SessionTime now) {
  if (finished_) return;
  dispatch_command(std::move(command), now);
}

void SessionCore::handle_resolved(SessionMessage::Resolved resolved, SessionTime now) {
  if (finished_ || resolved.generation != generation_) return;
  // The count drops before the connected check, so ignored answers still count as arrived.
  if (pending_resolutions_ > 0) --pending_resolutions_;
  // While connected, only an attempt of a running retry cycle takes answers.
  if (current_ && !(retry_running() && !next_attempt_at_)) return;

  // Each failure overwrites last_error_; the session ends with the latest one only once
  // end_if_exhausted finds nothing left.
  if (!resolved.result) {
    last_error_ = SessionError::network(resolved.result.error());
  } else if (resolved.result->empty()) {
    last_error_ = SessionError::network("no address");
  } else {
    // One candidate per address: an endpoint that resolves to two addresses opens two connections.
    for (const auto& address : *resolved.result) open_candidate(resolved.endpoint_index, address, now);
  }
  end_if_exhausted();
}

void SessionCore::handle_open_failed(uint64_t id, std::string error, SessionTime now) {
  (void)now;
  // Reports for unknown ids, or reports arriving after the end, are ignored.
  if (finished_ || !find_slot(id)) return;
  last_error_ = SessionError::network(std::move(error));
  remove_slot(id);
  end_if_exhausted();
}

// Copies the current settings (stream_, viewport_, audio, privacy, pinned key), so a candidate
// opened after commands uses the updated values.
void SessionCore::open_candidate(std::size_t endpoint_index, const net::SocketAddress& address, SessionTime now) {
  ConnectionParams params;
  params.peer_addr = address;
  params.device_name = config_.device_name;
  params.host_name = config_.host_name;
  params.download_dir = config_.download_dir;
  params.trust_store = config_.trust_store;
  params.identity = identity_;
  params.stream = stream_;
  params.viewport_width = viewport_.width;
  params.viewport_height = viewport_.height;
  params.pinned_host_key = pinned_host_key_;
  // A candidate opened while a retry cycle runs may not accept another host key.
  params.allow_other_key = retry_running() ? false : config_.endpoints[endpoint_index].allow_other_key;
  params.probe = false;
  params.audio = audio_;
  params.privacy_mode = privacy_mode_;
  params.random = config_.random;
  params.file_writer = file_writer_;
  params.file_sinks = config_.file_sinks;

  // Ids come from a counter that only grows, so an id is never reused within the session.
  auto slot = std::make_unique<ConnectionSlot>(std::move(params), now, next_connection_id_, retry_running());
  ++next_connection_id_;
  outputs_.push_back(SessionOutput::Open{slot->id, address});
  send_queued(*slot);  // its Hello, at once
  slots_.push_back(std::move(slot));
}

// Ends only when nothing is current, no slot is open, no resolution is pending and the session has
// not finished. Example: with two endpoints, one failed resolution and one still pending, it
// waits.
void SessionCore::end_if_exhausted() {
  if (current_ || !slots_.empty() || pending_resolutions_ != 0 || finished_) return;
  // Falls back to NotResponding; the reset keeps a stale error from being reused later.
  auto error = last_error_.value_or(SessionError::NotResponding);
  last_error_.reset();
  end_session_with(std::move(error));
}

// ---- Slots -----------------------------------------------------------------------

SessionCore::ConnectionSlot* SessionCore::find_slot(uint64_t id) {
  for (auto& slot : slots_)
    if (slot->id == id) return slot.get();
  return nullptr;
}

// Drops the slot and emits Close output; unlike close_connection, it does not call the
// connection's close.
void SessionCore::remove_slot(uint64_t id) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->id == id; });
  if (it == slots_.end()) return;
  outputs_.push_back(SessionOutput::Close{id});
  slots_.erase(it);
}

void SessionCore::recycle(SessionOutput::Send sent) {
  // The buffer goes back to its connection for reuse; it is simply dropped when the slot is gone.
  if (auto* slot = find_slot(sent.id)) slot->connection.recycle_datagram(std::move(sent.bytes));
}

void SessionCore::send_queued(ConnectionSlot& slot) {
  for (auto& datagram : slot.connection.take_datagrams())
    outputs_.push_back(SessionOutput::Send{slot.id, std::move(datagram)});
}

// Queued datagrams go out first, then each event is handled. The current connection's events are
// forwarded. For other slots, HostReached decides promotion, Closed removes the slot, and other
// events are kept only while the slot is held.
void SessionCore::service_connection(uint64_t id, SessionTime now) {
  auto* slot = find_slot(id);
  if (!slot) return;
  send_queued(*slot);
  auto events = slot->connection.take_events();
  for (auto& event : events) {
    slot = find_slot(id);  // an earlier event may have moved or removed it
    if (!slot) continue;
    if (current_ == id) {
      forward_event(id, std::move(event), now);
      continue;
    }
    if (auto* reached = event.get_if<SessionEvent::HostReached>()) {
      // Promotion needs a known host key, and either no current connection or a slot opened during
      // a retry cycle.
      const bool promote = reached->known_key && (!current_ || slot->in_retry);
      if (promote && current_ && cycle_after_stall_) {
        // The old connection may only have been slow: it gets a moment to
        // be heard before this one replaces it (retry_step decides).
        slot->held_since = now;
        slot->promote_at = now + SessionLimits::stall_confirm;
        slot->held_events.push_back(std::move(event));
      } else if (promote) {
        promote_connection(id, now);
        if (current_ == id) {
          forward_event(id, std::move(event), now);
        } else if (auto* again = find_slot(id)) {
          again->held_events.push_back(std::move(event));
        }
      } else if (slot->in_retry) {
        close_connection(*slot, now);
        remove_slot(id);
      } else {
        // Outside a retry, an unknown-key candidate waits for hold_back; tick promotes it
        // afterwards if no known-key candidate became current first.
        slot->held_since = now;
        slot->held_events.push_back(std::move(event));
      }
    } else if (auto* closed = event.get_if<SessionEvent::Closed>()) {
      // A candidate's close records its error, removes it, and ends the session if nothing else
      // remains.
      last_error_ = closed->error;
      remove_slot(id);
      end_if_exhausted();
    } else if (slot->held_since) {
      slot->held_events.push_back(std::move(event));
    }
  }
}

// It is a reconnection only when a retry cycle runs and another connection was current; then the
// replaced connection's failed transfers are reported. The connect limit and retry state are
// cleared. Held events are replayed, then queued commands run in order, then front window tracking
// is applied again.
void SessionCore::promote_connection(uint64_t id, SessionTime now) {
  const bool reconnection = retry_running() && current_.has_value();
  const std::optional<uint64_t> replaced = reconnection ? current_ : std::nullopt;
  current_ = id;
  give_up_at_.reset();
  close_all_except(id, now, replaced);
  last_attempt_at_.reset();
  next_attempt_at_.reset();
  cycle_after_stall_ = false;
  auto* slot = find_slot(id);
  if (!slot) return;
  if (reconnection) emit_event(SessionEvent::Reconnected{slot->connection.peer_addr()});

  auto held = std::move(slot->held_events);
  slot->held_events.clear();
  slot->held_since.reset();
  slot->promote_at.reset();
  for (auto& event : held) {
    if (finished_) break;
    forward_event(id, std::move(event), now);
  }

  auto pending = std::move(pending_commands_);
  pending_commands_.clear();
  for (auto& command : pending) {
    if (finished_) break;
    dispatch_command(std::move(command), now);
  }

  slot = find_slot(id);
  // Tracking may have been switched on while nothing was current; the new connection gets it here.
  if (slot && front_window_tracking_ && !slot->connection.front_window_tracking()) {
    slot->connection.set_front_window_tracking(true, now);
    send_queued(*slot);
  }
}

// Closes unless the connection already failed, flushes its closing datagrams, drops its events
// except TransferFailed when asked, and emits Close output; the caller removes the slot from
// slots_.
void SessionCore::close_connection(ConnectionSlot& slot, SessionTime now, bool report_transfers) {
  if (!slot.connection.error()) slot.connection.close(now);
  send_queued(slot);
  // The rest is never delivered: the slot goes right afterwards. But the
  // transfers of a connection that a reconnection replaces end with it, and
  // the owner hears so: otherwise their rows would wait for them forever.
  for (auto& event : slot.connection.take_events()) {
    if (report_transfers && event.is<SessionEvent::TransferFailed>()) emit_event(std::move(event));
  }
  outputs_.push_back(SessionOutput::Close{slot.id});
}

void SessionCore::close_all_except(std::optional<uint64_t> keep, SessionTime now, std::optional<uint64_t> replaced) {
  // Taken out first: closing never adds or removes slots, but the list must not change under the loop.
  auto all = std::move(slots_);
  slots_.clear();
  for (auto& slot : all) {
    if (keep && slot->id == *keep) {
      slots_.push_back(std::move(slot));
    } else {
      close_connection(*slot, now, replaced && slot->id == *replaced);
    }
  }
}

// ---- The retry cycle ----------------------------------------------------------------

void SessionCore::start_retry_cycle(SessionTime now, bool after_stall) {
  if (retry_running()) {
    // A network change during a stall's cycle: the old connection's word no longer ends it.
    if (!after_stall) cycle_after_stall_ = false;
    return;
  }
  // A cycle needs a current connection that is Established and has no error; otherwise nothing
  // starts.
  if (!current_) return;
  auto* slot = find_slot(*current_);
  if (!slot || slot->connection.state() != ConnectionState::Established || slot->connection.error()) return;
  // next_attempt_at_ = now makes the next retry_step start the first attempt at once.
  next_attempt_at_ = now;
  cycle_started_at_ = now;
  last_attempt_at_ = now;
  attempts_ = 0;
  cycle_after_stall_ = after_stall;
}

// Keeps the current connection and closes every retry candidate.
void SessionCore::end_retry_cycle(SessionTime now) {
  last_attempt_at_.reset();
  next_attempt_at_.reset();
  cycle_after_stall_ = false;
  ++generation_;  // late answers of its attempt are ignored
  close_all_except(current_, now);
}

// True only in a cycle started by a stall, once the current connection is live and no longer
// stalled.
bool SessionCore::stall_is_over() const {
  if (!cycle_after_stall_ || !current_) return false;
  const Connection* current = connection(*current_);
  return current != nullptr && current->live() && !current->stalled();
}

// Steps run in order: stall recovery, promotion of a confirmed candidate, a scheduled attempt or
// the end of the cycle, and the cut of an attempt whose window has passed.
void SessionCore::retry_step(SessionTime now) {
  if (!retry_running()) return;
  // The stall is over: the old connection goes on, with its stream, input
  // and transfers; nothing replaces it.
  if (stall_is_over()) {
    end_retry_cycle(now);
    // The owner showed the stall; this tells it the session is back (a
    // still screen sends no frame that would say so).
    if (const Connection* current = connection(*current_)) emit_event(SessionEvent::Reconnected{current->peer_addr()});
    return;
  }
  // A candidate that reached the host while the old connection stayed silent.
  for (const auto& slot : slots_) {
    if (slot->promote_at && *slot->promote_at <= now) {
      promote_connection(slot->id, now);
      return;
    }
  }
  const bool confirming =
      std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->promote_at.has_value(); });
  if (next_attempt_at_) {
    if (*next_attempt_at_ > now) return;
    auto since = now - cycle_started_at_;
    // A negative elapsed time counts as within the limit. duration_cast truncates, so with a limit
    // of 30, an attempt at 30.9 s still starts and one at 31 s ends the cycle.
    if (since < SessionTime::zero() ||
        std::chrono::duration_cast<std::chrono::seconds>(since).count() <= SessionLimits::cycle_limit_seconds) {
      next_attempt_at_.reset();
      ++attempts_;
      last_attempt_at_ = now;
      // Clearing next_attempt_at_ marks an attempt as running, which lets handle_resolved accept
      // its answers while connected.
      start_resolve();
      return;
    }
    // The cycle found nothing in time.
    last_attempt_at_.reset();
    next_attempt_at_.reset();
    cycle_after_stall_ = false;
    // At the end of the cycle, the current connection stays if it is live and received data within
    // live_silence; otherwise everything closes and the session ends.
    if (current_) {
      if (auto* slot = find_slot(*current_); slot && slot->connection.live() &&
                                             now - slot->connection.last_receive() < SessionLimits::live_silence) {
        return;  // the old path still carries data: it stays current
      }
    }
    close_all_except(std::nullopt, now);
    current_.reset();
    if (!finished_) end_session_with(SessionError::NotResponding);
    return;
  }
  // Cut only when no candidate is confirming and attempt_window has passed since the attempt
  // began; the next attempt follows after attempt_pause.
  if (!confirming && now - *last_attempt_at_ >= SessionLimits::attempt_window) {
    // Cut the attempt: late answers are ignored, its candidates closed.
    next_attempt_at_ = now + SessionLimits::attempt_pause;
    ++generation_;
    close_all_except(current_, now);
  }
}

// What the session core does with each command of its owner and with each
// event of its current connection.

void SessionCore::dispatch_command(SessionCommand command, SessionTime now) {
  // The session's own part first.
  if (auto* c = command.get_if<SessionCommand::SetAudio>()) {
    // Session-level settings are stored first, so candidates opened later receive them.
    audio_ = c->on;
  } else if (auto* c = command.get_if<SessionCommand::SetPrivacyMode>()) {
    privacy_mode_ = c->on;
  } else if (auto* c = command.get_if<SessionCommand::Resize>()) {
    viewport_ = Viewport{c->width, c->height};
  } else if (auto* c = command.get_if<SessionCommand::SetFrontWindowTracking>()) {
    front_window_tracking_ = c->on;
  } else if (auto* c = command.get_if<SessionCommand::SetStreamParams>()) {
    stream_ = c->params;
  } else if (command.is<SessionCommand::NetworkChanged>()) {
    // A network change only starts a retry cycle; it never reaches a connection.
    start_retry_cycle(now, false);
    return;
  } else if (command.is<SessionCommand::Close>()) {
    // Close ends the session with Closed after closing every slot.
    close_all_except(std::nullopt, now);
    current_.reset();
    if (!finished_) end_session_with(SessionError::Closed);
    return;
  }

  ConnectionSlot* slot = current_ ? find_slot(*current_) : nullptr;

  // No connection is current: settings reach every candidate already opened
  // (its stream setup goes after the handshake, so it carries them); the
  // rest is kept, dropped or refused.
  if (!slot) {
    // Settings are applied to each open candidate and its datagrams are flushed.
    for (auto& candidate : slots_) {
      Connection& conn = candidate->connection;
      if (auto* c = command.get_if<SessionCommand::SetAudio>()) conn.set_audio(c->on);
      if (auto* c = command.get_if<SessionCommand::SetPrivacyMode>()) conn.set_privacy_mode(c->on);
      if (auto* c = command.get_if<SessionCommand::Resize>()) conn.set_viewport(c->width, c->height, now);
      if (auto* c = command.get_if<SessionCommand::SetStreamParams>()) conn.reset_stream(c->params, now);
      send_queued(*candidate);
    }
    // Input and clipboard commands wait for promotion; SendFile fails at once with TransferFailed;
    // any other command is dropped.
    if (command.is<SessionCommand::Input>() || command.is<SessionCommand::ClipboardMarker>() ||
        command.is<SessionCommand::PasteClipboard>()) {
      pending_commands_.push_back(std::move(command));
    } else if (auto* c = command.get_if<SessionCommand::SendFile>()) {
      // The file source is closed and released, since no transfer will read it.
      if (c->source) c->source->close();
      c->source.reset();
      emit_event(SessionEvent::TransferFailed{std::move(c->name), transfer::TransferError::other("not connected"),
                                              std::nullopt, false});
    }
    return;
  }

  // Hand it to the current connection.
  const uint64_t id = slot->id;
  Connection& conn = slot->connection;
  // Overloaded needs a handler for each alternative; NetworkChanged and Close were handled above,
  // so theirs are empty.
  std::visit(Overloaded{
                 [&](SessionCommand::AnswerPairing& c) { conn.answer_pairing(c.codes_match, now); },
                 [&](SessionCommand::Input& c) { conn.queue_input(c.id, c.event, now); },
                 [&](SessionCommand::ClipboardMarker& c) { conn.queue_clipboard_marker(c.id, now); },
                 [&](SessionCommand::PasteClipboard& c) { conn.paste_clipboard(std::move(c.content), c.marker_id, now); },
                 [&](SessionCommand::SelectDisplay& c) { conn.select_display(c.display_id); },
                 [&](SessionCommand::SetAudio& c) { conn.set_audio(c.on); },
                 [&](SessionCommand::ClipboardText& c) { conn.send_clipboard_text(c.text, now); },
                 [&](SessionCommand::ClipboardImage& c) { conn.send_clipboard_image(std::move(c.png), now); },
                 [&](SessionCommand::SendFile& c) {
                   conn.send_file(std::move(c.name), std::move(c.source), c.size, now);
                 },
                 [&](SessionCommand::CancelTransfer& c) { conn.cancel_transfer(c.transfer_id, now); },
                 [&](SessionCommand::SetPrivacyMode& c) { conn.set_privacy_mode(c.on); },
                 [&](SessionCommand::Resize& c) { conn.set_viewport(c.width, c.height, now); },
                 [&](SessionCommand::SetFrontWindowTracking& c) { conn.set_front_window_tracking(c.on, now); },
                 [&](SessionCommand::FitFrontWindow&) { conn.fit_front_window(); },
                 [&](SessionCommand::RequestCursorImage& c) { conn.request_cursor_image(c.cursor_id, now); },
                 [&](SessionCommand::SendReportNow&) { conn.send_report_now(now); },
                 [&](SessionCommand::SetStreamParams& c) {
                   conn.reset_stream(c.params, now);
                   // StreamRestarted lets the owner update its parameters and decoder to the new
                   // stream.
                   emit_event(SessionEvent::StreamRestarted{c.params});
                 },
                 [&](SessionCommand::FramePresented& c) { conn.frame_presented(c.frame_id); },
                 [&](SessionCommand::RestartStream&) { conn.schedule_stream_restart(now); },
                 [&](SessionCommand::NetworkChanged&) {},
                 [&](SessionCommand::Close&) {},
             },
             command.value);
  // Flushes the datagrams and events the command produced right away.
  service_connection(id, now);
}

// Some events update session state before going out (host key, stream, clipboard marker support,
// clock offset); some are consumed or replaced.
void SessionCore::forward_event(uint64_t id, SessionEvent event, SessionTime now) {
  if (auto* e = event.get_if<SessionEvent::HostKey>()) {
    pinned_host_key_ = e->key;
  } else if (auto* e = event.get_if<SessionEvent::StreamRestarted>()) {
    stream_ = e->params;
  } else if (auto* e = event.get_if<SessionEvent::AudioPacket>()) {
    // When the session decodes audio itself, the packet becomes AudioPcm and the raw packet is not
    // emitted.
    if (decode_audio_) {
      decode_audio_packet(std::move(*e));
      return;
    }
  } else if (auto* e = event.get_if<SessionEvent::HostInfo>()) {
    shared_->set_supports_clipboard_marker((e->flags & proto::kHostFlagClipboardMarker) != 0);
  } else if (auto* e = event.get_if<SessionEvent::VideoFrame>()) {
    // The queue gauges admit or drop each frame; SkipAndAskKeyframe also sends a report at once.
    switch (shared_->queues().admit_video_frame(e->frame.keyframe)) {
      case QueueGauges::Video::Pass:
        break;
      case QueueGauges::Video::SkipAndAskKeyframe:
        if (auto* slot = find_slot(id)) slot->connection.send_report_now(now);
        return;
      case QueueGauges::Video::Skip:
        return;
    }
  } else if (auto* e = event.get_if<SessionEvent::Stats>()) {
    // Stats gain the clock offset and the gauges' drop counters before going out.
    if (auto* slot = find_slot(id)) shared_->set_clock_offset(slot->connection.clock_offset_ns());
    e->datagrams_dropped = shared_->queues().datagrams_dropped();
    e->video_frames_skipped = shared_->queues().video_frames_skipped();
  } else if (event.is<SessionEvent::Stalled>()) {
    // The owner learns of the stall first; the cycle is marked as stall-started, so the old
    // connection can still end it by recovering.
    emit_event(std::move(event));
    start_retry_cycle(now, true);
    return;
  } else if (auto* e = event.get_if<SessionEvent::Closed>()) {
    // The current connection closing ends the session with its error, after all other candidates
    // are closed.
    auto error = e->error;
    remove_slot(id);
    if (current_ == id) current_.reset();
    close_all_except(std::nullopt, now);
    end_session_with(std::move(error));
    return;
  }
  emit_event(std::move(event));
}

void SessionCore::decode_audio_packet(SessionEvent::AudioPacket packet) {
  // A packet that fails to decode is dropped without an event.
  auto pcm = audio_decoder_.decode(packet.data, packet.sequence);
  if (!pcm) return;
  emit_event(SessionEvent::AudioPcm{std::move(pcm->samples), pcm->sequence});
}

// Nothing follows `Closed`: once the session has finished, other events are dropped.
void SessionCore::emit_event(SessionEvent event) {
  if (finished_) return;
  events_.push_back(std::move(event));
}

// The first call wins and Closed is pushed directly, since emit_event would refuse it once
// finished_ is set.
void SessionCore::end_session_with(SessionError error) {
  if (finished_) return;
  finished_ = true;
  events_.push_back(SessionEvent::Closed{std::move(error)});
}

}  // namespace vt::client
