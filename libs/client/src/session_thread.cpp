#include "session_thread.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vt/base/log.h"
#include "vt/base/thread.h"
#include "vt/client/host_resolve.h"

namespace vt::client {

namespace detail {

namespace {

std::chrono::milliseconds wait_until(std::optional<SessionTime> wake, SessionTime now) {
  if (!wake) return SessionLimits::idle_wait;
  if (*wake <= now) return std::chrono::milliseconds::zero();
  // Rounded up, so the loop never wakes just before a timer and spins.
  auto left = *wake - now;
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace

// ---- Worker threads ----------------------------------------------------------

void resolve_thread_main(base::Sender<SessionMessage> inbox, std::string address, std::size_t endpoint_index,
                         uint64_t generation) {
  auto result = resolve_endpoint(address);
  inbox.send(SessionMessage::Resolved{endpoint_index, generation, std::move(result)});
}

void receive_thread_main(base::Sender<SessionMessage> inbox, std::shared_ptr<net::UdpSocket> socket,
                         std::shared_ptr<std::atomic<bool>> stop_flag, uint64_t connection_id) {
  std::vector<uint8_t> buffer(net::kReceiveBufferBytes);
  while (!stop_flag->load()) {
    auto r = socket->receive(buffer);
    switch (r.status) {
      case net::UdpSocket::RecvStatus::Timeout:
      case net::UdpSocket::RecvStatus::Oversized:  // dropped whole, never parsed cut short
        continue;
      case net::UdpSocket::RecvStatus::Error:
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case net::UdpSocket::RecvStatus::Datagram:
        break;
    }
    proto::Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size));
    if (!inbox.send(SessionMessage::Datagram{connection_id, std::move(bytes)})) return;
  }
}

// ---- The session thread -------------------------------------------------------

SessionThread::SessionThread(SessionConfig config, SessionSide side)
    : config_(std::move(config)),
      clock_(side.start),
      inbox_sender_(std::move(side.inbox_sender)),
      inbox_(std::move(side.inbox)),
      events_(std::move(side.events)),
      shared_(std::move(side.shared)) {
  stream_ = config_.stream;
  viewport_ = config_.viewport;
  pinned_host_key_ = config_.pinned_host_key;
  audio_ = config_.audio;
  decode_audio_ = config_.decode_audio;
  privacy_mode_ = config_.privacy_mode;
}

void SessionThread::run() {
  try {
    std::expected<crypto::KeyPair, std::string> id =
        config_.identity ? config_.identity->identity() : std::unexpected(std::string("no identity source"));
    if (!id) {
      end_session_with(SessionError::identity(id.error()));
      return;
    }
    identity_ = *id;
    give_up_at_ = now() + std::chrono::duration_cast<SessionTime>(config_.connect_timeout);
    if (config_.endpoints.empty()) {
      end_session_with(SessionError::network("no address"));
      return;
    }
    start_resolve();
    run_loop();
  } catch (const std::exception& e) {
    // A fatal fault inside the session (the system random source failed):
    // the owner still hears how the session ended.
    base::log_error("session thread failed: {}", e.what());
    end_session_with(SessionError::network(e.what()));
  }
  close_all_except(std::nullopt, now());
}

std::optional<SessionTime> SessionThread::earliest_wake() const {
  std::optional<SessionTime> wake;
  auto consider = [&](std::optional<SessionTime> t) {
    if (t && (!wake || *t < *wake)) wake = t;
  };
  for (const auto& slot : slots_) {
    if (!slot->connection.error()) consider(slot->connection.next_deadline());
    if (slot->held_since) consider(*slot->held_since + SessionLimits::hold_back);
  }
  consider(give_up_at_);
  if (retry_running()) {
    consider(next_attempt_at_ ? next_attempt_at_ : std::optional(*last_attempt_at_ + SessionLimits::attempt_window));
  }
  return wake;
}

void SessionThread::run_loop() {
  while (!finished_) {
    // Sleep on the inbox until the earliest timer; then drain it.
    auto wait = wait_until(earliest_wake(), now());
    auto first = inbox_.recv_timeout(wait);
    if (first) {
      handle_message(std::move(*first), now());
      while (!finished_) {
        auto more = inbox_.try_recv();
        if (!more) break;
        handle_message(std::move(*more), now());
      }
    }
    if (finished_) break;

    // Tick every live connection whose timer has come.
    auto t = now();
    std::vector<uint64_t> due;
    for (const auto& slot : slots_) {
      if (slot->connection.error()) continue;
      auto d = slot->connection.next_deadline();
      if (d && *d <= t) due.push_back(slot->id);
    }
    for (auto id : due) {
      auto* slot = find_slot(id);
      if (!slot || slot->connection.error()) continue;
      slot->connection.tick(t);
      service_connection(id, t);
      if (finished_) break;
    }
    if (finished_) break;

    // A held candidate whose time is up; the connect time limit.
    if (!current_) {
      for (const auto& slot : slots_) {
        if (slot->held_since && *slot->held_since + SessionLimits::hold_back <= t) {
          promote_connection(slot->id, t);
          break;
        }
      }
      if (finished_) break;
      if (!current_ && give_up_at_ && *give_up_at_ <= t) {
        end_session_with(SessionError::NotResponding);
        break;
      }
    }

    // The retry cycle.
    retry_step(t);
  }
}

// ---- Resolution and candidates -------------------------------------------------

void SessionThread::start_resolve() {
  ++generation_;
  pending_resolutions_ = config_.endpoints.size();
  for (std::size_t i = 0; i < config_.endpoints.size(); ++i) {
    try {
      auto worker = base::spawn_named("vantrel-resolve", [inbox = inbox_sender_, address = config_.endpoints[i].address,
                                                          i, generation = generation_]() mutable {
        resolve_thread_main(std::move(inbox), std::move(address), i, generation);
      });
      worker.detach();
    } catch (const std::exception&) {
      // Skipped: `pending_resolutions_` stays above 0 and the connect time limit ends the session.
    }
  }
}

void SessionThread::handle_message(SessionMessage message, SessionTime now) {
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SessionMessage::Datagram>) {
          auto* slot = find_slot(m.socket_id);
          if (!slot) return;
          slot->connection.handle_datagram(m.bytes, now);
          service_connection(m.socket_id, now);
        } else if constexpr (std::is_same_v<T, SessionMessage::Resolved>) {
          handle_resolved(std::move(m), now);
        } else {
          dispatch_command(std::move(m.command), now);
        }
      },
      std::move(message.value));
}

void SessionThread::handle_resolved(SessionMessage::Resolved resolved, SessionTime now) {
  if (resolved.generation != generation_) return;
  if (pending_resolutions_ > 0) --pending_resolutions_;
  // While connected, only an attempt of a running retry cycle takes answers.
  if (current_ && !(retry_running() && !next_attempt_at_)) return;

  if (!resolved.result) {
    last_error_ = SessionError::network(resolved.result.error());
  } else if (resolved.result->empty()) {
    last_error_ = SessionError::network("no address");
  } else {
    for (const auto& address : *resolved.result) open_candidate(resolved.endpoint_index, address, now);
  }
  end_if_exhausted();
}

void SessionThread::open_candidate(std::size_t endpoint_index, const net::SocketAddress& address, SessionTime now) {
  auto socket = net::UdpSocket::connect_to(address);
  if (!socket) {
    last_error_ = SessionError::network(socket.error());
    return;
  }
  (*socket)->set_receive_timeout(net::kReceiveTimeout);
  const uint64_t id = next_connection_id_++;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    auto worker = base::spawn_named("vantrel-receive", [inbox = inbox_sender_, sock = *socket, stop, id]() mutable {
      receive_thread_main(std::move(inbox), std::move(sock), std::move(stop), id);
    });
    worker.detach();
  } catch (const std::exception&) {
    // Without its receive thread the connection hears nothing and fails by its silence timer.
  }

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
  params.allow_other_key = retry_running() ? false : config_.endpoints[endpoint_index].allow_other_key;
  params.probe = false;
  params.audio = audio_;
  params.privacy_mode = privacy_mode_;

  auto slot = std::make_unique<ConnectionSlot>(std::move(params), now, *socket, stop, id, retry_running());
  send_queued(*slot);  // its Hello, at once
  slots_.push_back(std::move(slot));
}

void SessionThread::end_if_exhausted() {
  if (current_ || !slots_.empty() || pending_resolutions_ != 0 || finished_) return;
  auto error = last_error_.value_or(SessionError::NotResponding);
  last_error_.reset();
  end_session_with(std::move(error));
}

// ---- Slots -----------------------------------------------------------------------

ConnectionSlot* SessionThread::find_slot(uint64_t id) {
  for (auto& slot : slots_)
    if (slot->id == id) return slot.get();
  return nullptr;
}

void SessionThread::remove_slot(uint64_t id) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->id == id; });
  if (it == slots_.end()) return;
  (*it)->stop_flag->store(true);
  slots_.erase(it);
}

void SessionThread::send_queued(ConnectionSlot& slot) {
  for (const auto& datagram : slot.connection.take_datagrams()) slot.socket->send(datagram);
}

void SessionThread::service_connection(uint64_t id, SessionTime now) {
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
      const bool promote = reached->known_key && (!current_ || slot->in_retry);
      if (promote) {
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
        slot->held_since = now;
        slot->held_events.push_back(std::move(event));
      }
    } else if (auto* closed = event.get_if<SessionEvent::Closed>()) {
      last_error_ = closed->error;
      remove_slot(id);
      end_if_exhausted();
    } else if (slot->held_since) {
      slot->held_events.push_back(std::move(event));
    }
  }
}

void SessionThread::promote_connection(uint64_t id, SessionTime now) {
  const bool reconnection = retry_running() && current_.has_value();
  current_ = id;
  give_up_at_.reset();
  close_all_except(id, now);
  last_attempt_at_.reset();
  next_attempt_at_.reset();
  auto* slot = find_slot(id);
  if (!slot) return;
  if (reconnection) emit_event(SessionEvent::Reconnected{slot->connection.peer_addr()});

  auto held = std::move(slot->held_events);
  slot->held_events.clear();
  slot->held_since.reset();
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
  if (slot && front_window_tracking_ && !slot->connection.front_window_tracking()) {
    slot->connection.set_front_window_tracking(true, now);
    send_queued(*slot);
  }
}

void SessionThread::close_connection(ConnectionSlot& slot, SessionTime now) {
  if (!slot.connection.error()) slot.connection.close(now);
  send_queued(slot);
  slot.connection.take_events();  // never delivered: the slot goes right afterwards
  slot.stop_flag->store(true);
}

void SessionThread::close_all_except(std::optional<uint64_t> keep, SessionTime now) {
  // Taken out first: closing never adds or removes slots, but the list must not change under the loop.
  auto all = std::move(slots_);
  slots_.clear();
  for (auto& slot : all) {
    if (keep && slot->id == *keep) {
      slots_.push_back(std::move(slot));
    } else {
      close_connection(*slot, now);
    }
  }
}

// ---- The retry cycle ----------------------------------------------------------------

void SessionThread::start_retry_cycle(SessionTime now) {
  if (retry_running() || !current_) return;
  auto* slot = find_slot(*current_);
  if (!slot || slot->connection.state() != ConnectionState::Established || slot->connection.error()) return;
  next_attempt_at_ = now;
  cycle_started_at_ = now;
  last_attempt_at_ = now;
  attempts_ = 0;
}

void SessionThread::retry_step(SessionTime now) {
  if (!retry_running()) return;
  if (next_attempt_at_) {
    if (*next_attempt_at_ > now) return;
    auto since = now - cycle_started_at_;
    if (since < SessionTime::zero() ||
        std::chrono::duration_cast<std::chrono::seconds>(since).count() <= SessionLimits::cycle_limit_seconds) {
      next_attempt_at_.reset();
      ++attempts_;
      last_attempt_at_ = now;
      start_resolve();
      return;
    }
    // The cycle found nothing in time.
    last_attempt_at_.reset();
    next_attempt_at_.reset();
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
  if (now - *last_attempt_at_ >= SessionLimits::attempt_window) {
    // Cut the attempt: late answers are ignored, its candidates closed.
    next_attempt_at_ = now + SessionLimits::attempt_pause;
    ++generation_;
    close_all_except(current_, now);
  }
}

}  // namespace detail

std::shared_ptr<SessionHandle> spawn_session(SessionConfig config) {
  auto [handle, side] = make_session_channels();
  auto state = std::make_shared<detail::SessionThread>(std::move(config), std::move(side));
  try {
    auto thread = base::spawn_named("vantrel-session", [state]() mutable {
      state->run();
      state.reset();  // releases the connections, the decoder, the inbox and the event sender here
    });
    thread.detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn the session thread");
  }
  return handle;
}

}  // namespace vt::client
