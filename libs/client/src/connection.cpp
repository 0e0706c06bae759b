/*
 * Runs a client's session with a host as a state machine that the owner feeds: each received
 * datagram goes to handle_datagram, tick is called at or after next_deadline, and take_datagrams
 * and take_events drain what was produced, with no sockets or clocks touched here. An unencrypted
 * handshake moves state_ from Hello, through Pairing when the host is not already trusted, to
 * Established, after which every control message is sealed with keys_. Video fragments pass
 * through the assembler, and completed frames leave as events, while reports, NACKs, input
 * batches, clipboard chunks and file-transfer messages are sealed into send_queue_. Once error_ is
 * set, most entry points return at once.
 */
#include "vt/client/connection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include "vt/base/overloaded.h"
#include "vt/base/random.h"
#include "vt/crypto/pairing.h"
#include "vt/crypto/session_keys.h"
#include "vt/proto/envelope.h"
#include "vt/proto/handshake.h"

namespace vt::client {

namespace {

using base::Overloaded;
using base::SessionTime;
using Limits = ConnectionLimits;

// Never negative: equal times, or a later value that is not after the earlier one, give 0.0.
double seconds_between(SessionTime later, SessionTime earlier) {
  if (later <= earlier) return 0.0;
  return std::chrono::duration<double>(later - earlier).count();
}

// An empty slot takes t; otherwise the sooner of the two deadlines is kept.
void set_earliest(std::optional<SessionTime>& slot, SessionTime t) {
  if (!slot || t < *slot) slot = t;
}

}  // namespace

// Copies the parameters, makes a fresh ephemeral key pair and pairing nonce, starts every timer at
// now, and queues the first handshake packet, so take_datagrams has output right after
// construction.
Connection::Connection(ConnectionParams params, base::SessionTime now)
    : peer_addr_(params.peer_addr),
      device_name_(std::move(params.device_name)),
      host_name_(std::move(params.host_name)),
      trust_store_(std::move(params.trust_store)),
      identity_(params.identity),
      pinned_host_key_(params.pinned_host_key),
      allow_other_key_(params.allow_other_key),
      probe_(params.probe),
      stream_(params.stream),
      viewport_width_(params.viewport_width),
      viewport_height_(params.viewport_height),
      audio_(params.audio),
      privacy_mode_(params.privacy_mode),
      clipboard_sync_(transfer::clipboard_sync_new()) {
  // The store is owned by transfers_ once moved in; storage_ keeps a raw pointer so pump_transfers
  // can take received content out of it.
  auto storage = std::make_unique<ReceiveStore>(std::move(params.download_dir), std::move(params.file_writer),
                                                std::move(params.file_sinks));
  storage_ = storage.get();
  transfers_ = transfer::new_file_transfers(std::move(storage));
  // A caller-supplied source replaces the system one when given.
  const RandomSource random = params.random ? params.random : RandomSource(base::fill_random);
  proto::Key32 secret{};
  // Both the secret and the nonce must be filled, or construction throws and no connection exists.
  if (!random(secret) || !random(pairing_nonce_)) throw std::runtime_error("system randomness");
  ephemeral_.secret = crypto::clamp_secret(secret);
  ephemeral_.public_key = crypto::public_key_for(ephemeral_.secret);

  // The first periodic tick comes one full period after construction.
  next_tick_ = now + kConnectionTickPeriod;
  previous_tick_ = now;
  last_receive_ = now;
  last_report_ = now;
  last_stats_ = now;
  last_track_sent_ = now;
  send_handshake(now);
}

// Swapping hands over the whole queue and leaves it empty for the next round.
std::vector<proto::Bytes> Connection::take_datagrams() {
  std::vector<proto::Bytes> out;
  out.swap(send_queue_);
  return out;
}

// Returns a sent buffer to the send state so later seals can reuse it; before keys exist the
// datagram is simply destroyed.
void Connection::recycle_datagram(proto::Bytes datagram) {
  if (keys_) keys_->send.recycle(std::move(datagram));
}

// Events leave in the order they were queued, and the queue is emptied.
std::vector<SessionEvent> Connection::take_events() {
  std::vector<SessionEvent> out(std::make_move_iterator(event_queue_.begin()),
                                std::make_move_iterator(event_queue_.end()));
  event_queue_.clear();
  return out;
}

void Connection::queue_event(SessionEvent event) { event_queue_.push_back(std::move(event)); }

// The send time is recorded in every state, including Established where nothing is sent, and
// run_tick resends only once handshake_resend has passed since it.
void Connection::send_handshake(base::SessionTime now) {
  last_handshake_sent_ = now;
  switch (state_) {
    case ConnectionState::Hello:
      send_queue_.push_back(
          proto::encode_handshake_packet(proto::Hello{identity_.public_key, ephemeral_.public_key, device_name_}));
      break;
    case ConnectionState::Pairing:
      send_queue_.push_back(proto::encode_handshake_packet(proto::PairingNonce{pairing_nonce_}));
      break;
    case ConnectionState::Established:
      break;
  }
}

// Nothing is sent before session keys exist; the plaintext buffer is reused from message to
// message.
void Connection::send_message(const proto::ControlMessage& message) {
  if (!keys_) return;
  proto::encode_message_into(message, plaintext_buffer_);
  send_queue_.push_back(keys_->send.seal(plaintext_buffer_));
  // A rare large message (a clipboard chunk, a file chunk) does not keep its buffer.
  if (plaintext_buffer_.capacity() > crypto::SendState::kKeptCapacity) proto::Bytes{}.swap(plaintext_buffer_);
}

// Sends the setup, then the audio choice, then privacy mode only when one has been set. With
// chroma444 the host is offered 4:4:4 first and 4:2:0 as the fallback.
void Connection::send_stream_setup(base::SessionTime now) {
  proto::StreamSetup setup;
  setup.client_time_ns = base::wire_nanos(now);
  setup.viewport_width = viewport_width_;
  setup.viewport_height = viewport_height_;
  setup.flags = proto::StreamFlags{stream_.chroma444, stream_.remote_cursor, stream_.stream_flag_2,
                                   stream_.stream_flag_3, stream_.stream_flag_4};
  setup.max_kbps = stream_.max_kbps;
  if (stream_.send_options) {
    proto::StreamSetupOptions options;
    if (stream_.chroma444) {
      options.formats = std::vector{proto::FormatOption::Format444, proto::FormatOption::Format420};
    } else {
      options.formats = std::vector{proto::FormatOption::Format420};
    }
    options.decode_limit = stream_.decode_limit;
    options.quality = stream_.quality;
    setup.options = options;
  }
  send_message(setup);
  send_message(proto::EnableAudio{audio_});
  if (privacy_mode_) send_message(proto::EnablePrivacy{*privacy_mode_});
}

// Everything is ignored after an error. A handshake datagram that fails to decode does not count
// as traffic, unlike a sealed one.
void Connection::handle_datagram(std::span<const uint8_t> datagram, base::SessionTime now) {
  if (error_) return;
  if (proto::is_sealed_datagram(datagram)) {
    // Any datagram with the sealed header counts as traffic, even one that
    // then fails to open.
    last_receive_ = now;
    stalled_ = false;
    // The envelope header is stripped; only the sealed body is opened.
    on_sealed(datagram.subspan(proto::kEnvelopeSize), now);
    return;
  }
  auto packet = proto::decode_handshake_packet(datagram);
  if (!packet) return;
  last_receive_ = now;
  stalled_ = false;
  std::visit(Overloaded{
                 [&](const proto::HelloReply& reply) { on_hello_reply(reply, now); },
                 [&](const proto::PairingReveal& reveal) { on_pairing_reveal(reveal, now); },
                 [&](const proto::Refusal& refusal) { on_refusal(refusal, now); },
                 // `Hello` and `PairingNonce` are the client's own packets; a
                 // `Sealed` value never comes out of the handshake decoder here.
                 [](const auto&) {},
             },
             *packet);
}

// Only the first reply, in Hello and before keys exist, is acted on; repeats are ignored. Keys are
// installed before the pin check, so a reply rejected below still leaves keys_ set.
void Connection::on_hello_reply(const proto::HelloReply& reply, base::SessionTime now) {
  if (state_ != ConnectionState::Hello || keys_) return;

  crypto::KeyBlock block{identity_.public_key, ephemeral_.public_key, reply.host_static_key,
                         reply.host_ephemeral_key};
  auto derived = crypto::derive_session_keys(block, identity_, ephemeral_, crypto::Role::Client);
  if (!derived) {
    // A low-order host key would give a shared secret anyone can compute:
    // this is no host we can talk to safely.
    fail(SessionError::UnexpectedHost, now);
    return;
  }
  keys_ = Keys{crypto::SendState{derived->client_to_host}, crypto::ReceiveState{derived->host_to_client, {}}};
  host_key_ = reply.host_static_key;
  transcript_ = derived->transcript_hash;
  commitment_ = reply.commitment;

  // False when no key is pinned, so a first contact counts as a known key.
  bool key_differs = pinned_host_key_ && *pinned_host_key_ != reply.host_static_key;
  if (key_differs && !allow_other_key_) {
    fail(SessionError::UnexpectedHost, now);
    return;
  }
  bool known_key = !key_differs;
  // For example, a pinned key that differs with allow_other_key_ set reports known_key false here
  // and then always goes to pairing.
  queue_event(SessionEvent::HostReached{peer_addr_, known_key});

  // The store is asked only when the host says it holds us as paired.
  bool trusted = reply.paired && trust_store_ && trust_store_->is_trusted(reply.host_static_key);

  // A probe never pairs or starts a stream: it only pings, and the first sealed reply that opens
  // proves the host and emits ProbeReady.
  if (probe_) {
    if (trusted && known_key) {
      state_ = ConnectionState::Established;
      send_message(proto::kPing);
    } else {
      fail(SessionError::UnexpectedHost, now);
    }
    return;
  }
  if (trusted && known_key) {
    state_ = ConnectionState::Established;
    send_stream_setup(now);
  } else {
    // Not trusted, or another key that is allowed: always pair, even when the
    // store knows that other key.
    state_ = ConnectionState::Pairing;
    send_handshake(now);
  }
}

// Needs the transcript and commitment from the hello reply; only the first reveal that verifies is
// used.
void Connection::on_pairing_reveal(const proto::PairingReveal& reveal, base::SessionTime now) {
  if (state_ != ConnectionState::Pairing || reveal_verified_ || !transcript_ || !commitment_) return;
  if (!crypto::verify_commitment(reveal.nonce, *transcript_, *commitment_)) {
    fail(SessionError::PairingVerificationFailed, now);
    return;
  }
  reveal_verified_ = true;
  // The code mixes the transcript with both nonces, so each side can show the same code for the
  // user to compare.
  queue_event(SessionEvent::PairingCode{crypto::pairing_code(*transcript_, pairing_nonce_, reveal.nonce)});
}

void Connection::on_refusal(const proto::Refusal& refusal, base::SessionTime now) {
  // Unauthenticated: believed only while the handshake is under way.
  if (state_ == ConnectionState::Established) return;
  // A declined refusal means the user turned pairing down; any other means sharing is off.
  fail(refusal.declined() ? SessionError::PairingDeclined : SessionError::SharingOff, now);
}

// A body that fails to open or decode is dropped without an error.
void Connection::on_sealed(std::span<const uint8_t> body, base::SessionTime now) {
  if (!keys_) return;
  // Opened into a buffer kept for the connection: nothing is allocated per packet.
  if (open_buffer_.size() < body.size()) open_buffer_.resize(std::max<std::size_t>(body.size(), kOpenBufferStart));
  auto plaintext = crypto::open_datagram_into(keys_->receive, body, open_buffer_);
  if (!plaintext) return;
  auto message = proto::decode_message(*plaintext);
  if (!message) return;

  // Set on the first sealed message that opens and decodes. The HostKey event goes out here only
  // when already established; after pairing, confirm_pairing sends it.
  if (!host_proven_ && host_key_) {
    host_proven_ = true;
    if (state_ == ConnectionState::Established) {
      queue_event(SessionEvent::HostKey{*host_key_});
      if (probe_) queue_event(SessionEvent::ProbeReady{});
    }
  }

  // Before the connection is established, only a pairing answer is acted on.
  if (state_ != ConnectionState::Established) {
    if (const auto* answer = std::get_if<proto::PairingAnswer>(&*message)) on_pairing_answer(*answer, now);
    return;
  }
  on_host_message(*message, now);
}

// The host's verdict counts only after the reveal was verified; an acceptance waits in
// host_accepted_ for the local answer.
void Connection::on_pairing_answer(const proto::PairingAnswer& answer, base::SessionTime now) {
  if (state_ != ConnectionState::Pairing || !reveal_verified_) return;
  if (answer.allowed) {
    host_accepted_ = true;
    confirm_pairing(now);
  } else {
    queue_event(SessionEvent::PairingResult{false});
    fail(SessionError::PairingDeclined, now);
  }
}

// The user's verdict on whether the shown codes match; a no ends the session with CodesMismatch.
void Connection::answer_pairing(bool yes, base::SessionTime now) {
  if (state_ != ConnectionState::Pairing || !reveal_verified_ || error_) return;
  local_answer_ = yes;
  if (yes) {
    confirm_pairing(now);
  } else {
    queue_event(SessionEvent::PairingResult{false});
    fail(SessionError::CodesMismatch, now);
  }
}

// Called from both answers and passes only once both sides have said yes: if the host accepts
// first it returns, and the user's yes later completes it.
void Connection::confirm_pairing(base::SessionTime now) {
  if (state_ != ConnectionState::Pairing || !host_accepted_ || local_answer_ != true || !host_key_) return;
  // A store that cannot record the host does not stop this connection.
  if (trust_store_) (void)trust_store_->trust(*host_key_, host_name_);
  state_ = ConnectionState::Established;
  queue_event(SessionEvent::HostKey{*host_key_});
  queue_event(SessionEvent::PairingResult{true});
  send_stream_setup(now);
}

// Only the first error is kept. Transfers are aborted before error_ is set, and error_ is set
// before pumping, so the abort's messages and failure events still go out but no new transfer
// deadline is scheduled. Closed is queued after them.
void Connection::fail(SessionError error, base::SessionTime now) {
  if (error_) return;
  transfer::file_transfer_abort_all(transfers_, session_error_message(error));
  error_ = error;
  pump_transfers(now);
  queue_event(SessionEvent::Closed{std::move(error)});
}

// Goodbye is sent only on an established connection. Unlike fail, this queues no Closed event.
void Connection::close(base::SessionTime now) {
  if (error_) return;
  if (state_ == ConnectionState::Established) send_message(proto::kGoodbye);
  error_ = SessionError::Closed;
  transfer::file_transfer_abort_all(transfers_, session_error_message(*error_));
  pump_transfers(now);
}

// Drains the transfer layer: its messages are sealed and sent, then its events become session
// events in order.
void Connection::pump_transfers(base::SessionTime now) {
  for (const auto& message : transfers_.take_messages()) send_message(message);
  for (auto& event : transfers_.take_events()) {
    std::visit(Overloaded{
                   [&](transfer::TransferProgress& p) {
                     queue_event(SessionEvent::TransferStarted{std::move(p.name), p.done, p.size, p.id, p.kind,
                                                               p.incoming});
                   },
                   [&](transfer::TransferReceived& r) {
                     // The received content is taken out of the store; without it the event is
                     // dropped.
                     auto stored = storage_->take_received(r.id);
                     if (!stored) return;
                     auto* bytes = std::get_if<ReceivedBytes>(&*stored);
                     // A clipboard picture held in memory becomes a clipboard image; any other
                     // content, stored some other way, is reported as a received file.
                     if (r.kind == static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture) && bytes) {
                       queue_event(SessionEvent::ClipboardImage{std::move(bytes->bytes)});
                     } else {
                       queue_event(SessionEvent::FileReceived{std::move(r.name), std::move(*stored), r.id});
                     }
                   },
                   [&](transfer::TransferSent& s) { queue_event(SessionEvent::FileSent{std::move(s.name), s.id}); },
                   [&](transfer::TransferFailed& f) {
                     queue_event(SessionEvent::TransferFailed{std::move(f.name), std::move(f.error), f.id, f.incoming});
                   },
               },
               event);
  }
  // Schedules the next transfer step 10 ms ahead while any transfer is active and none is pending;
  // tick clears the deadline when it runs.
  if (transfers_.active() && !transfer_deadline_ && !error_) transfer_deadline_ = now + std::chrono::milliseconds(10);
}

// What an established connection does with each message from the host, and
// how completed video frames leave it.

void Connection::on_host_message(const proto::ControlMessage& message, SessionTime now) {
  // Dispatches each message from an established host by type; file messages all go through the
  // transfer layer.
  std::visit(
      Overloaded{
          [&](const proto::VideoFragment& m) { on_video_fragment(m, now); },
          [&](const proto::StreamConfig& m) {
            // The host's bitrate is also updated by each host report.
            host_kbps_ = m.kbps;
            std::optional<proto::FormatOption> format;
            if (m.options) format = m.options->format;
            queue_event(SessionEvent::StreamStarted{m.width, m.height, m.chroma, m.kbps, format});
          },
          [&](const proto::HostReport& m) { on_host_report(m, now); },
          [&](const proto::Goodbye&) { fail(SessionError::EndedByHost, now); },
          [&](const proto::ClipboardChunk& m) {
            auto received = transfer::receive_clipboard_chunk(clipboard_sync_, m);
            // The acknowledgement leaves before the text is reported.
            if (received.ack) send_message(*received.ack);
            if (received.text) queue_event(SessionEvent::ClipboardText{std::move(*received.text)});
          },
          [&](const proto::ClipboardAck& m) { transfer::ack_clipboard(clipboard_sync_, m.sequence); },
          [&](const proto::DisplayList& m) { queue_event(SessionEvent::Displays{m.entries, m.current_id}); },
          [&](const proto::OpusPacket& m) { queue_event(SessionEvent::AudioPacket{m.data, m.sequence}); },
          [&](const proto::HostDetails& m) {
            queue_event(SessionEvent::HostInfo{m.mac_addresses, m.flags, m.options});
          },
          [&](const proto::FileOffer&) { handle_file_message(message, now); },
          [&](const proto::FileChunk&) { handle_file_message(message, now); },
          [&](const proto::FileAck&) { handle_file_message(message, now); },
          [&](const proto::FileCancel&) { handle_file_message(message, now); },
          [&](const proto::CursorUpdate& m) {
            // Cursor messages mean nothing unless the remote cursor was asked for in the stream
            // setup.
            if (stream_.remote_cursor) on_cursor_update(m, now);
          },
          [&](const proto::CursorChunk& m) {
            if (!stream_.remote_cursor) return;
            // Chunks of one cursor are gathered; an image comes back only when the set is whole.
            auto image = cursor_assembler_.insert_chunk(m.cursor_id, m.hotspot_x, m.hotspot_y, m.index, m.count, m.data);
            if (image) {
              queue_event(SessionEvent::CursorImage{m.cursor_id, image->hotspot_x, image->hotspot_y,
                                                    std::move(image->png)});
            }
          },
          [&](const proto::FrontWindowRect& m) {
            // Dropped when tracking is off, even if the host still sends rectangles.
            if (!front_window_tracking_) return;
            queue_event(SessionEvent::FrontWindow{m.valid(), m.x, m.y, m.width, m.height, m.extra});
          },
          // What the client itself sends, and `Type26`, mean nothing coming from the host.
          [](const auto&) {},
      },
      message);
}

// The transfer layer handles the message first, then its output is pumped out at once.
void Connection::handle_file_message(const proto::ControlMessage& message, SessionTime now) {
  transfer::file_transfer_handle_message(transfers_, message, now);
  pump_transfers(now);
}

// Records when a frame's first fragment arrived, for the arrival latency in reports. When the map
// reaches its limit it is cleared whole, losing those pending measurements.
void Connection::on_video_fragment(const proto::VideoFragment& fragment, SessionTime now) {
  uint64_t now_ns = base::wire_nanos(now);
  if (!first_fragment_times_.contains(fragment.frame_id)) {
    if (first_fragment_times_.size() >= Limits::max_first_fragment_times) first_fragment_times_.clear();
    first_fragment_times_.emplace(fragment.frame_id, now_ns);
  }
  // Counted traffic includes the fragment header, not just the payload.
  uint64_t counted = fragment.payload.size() + proto::kVideoFragmentHeaderSize;
  bytes_total_ += counted;
  bytes_since_stats_ += counted;
  output_frames(assembler_.insert_fragment(fragment, now), now);
  send_nacks(now);
  // A keyframe request leaves as soon as a fragment shows one is due.
  if (!probe_ && assembler_.need_sync() && report_due(now)) send_report(now);
}

void Connection::on_host_report(const proto::HostReport& report, SessionTime now) {
  host_kbps_ = report.kbps;
  // An echo of the last keyframe request's timestamp means the host saw it, so report_due moves to
  // the slower repeat pace.
  if (last_due_report_ && report.echo_ns == last_due_report_ns_) report_acked_ = true;
  // Wrap-aware, as every id comparison of the protocol.
  input_ring_.acknowledge(report.input_applied);
  // A HostState event is queued only when the state changes, including the first report.
  if (!host_state_ || *host_state_ != report.host_state) {
    host_state_ = report.host_state;
    queue_event(SessionEvent::HostState{report.host_state});
  }
  clock_.on_host_report(report.echo_ns, report.host_time_ns, base::wire_nanos(now));
}

// Wrap-aware: with a last sequence of 0xFFFFFFFF, sequence 0 gives a difference of 1 and is
// accepted. Updates without applied data skip the check and do not move the sequence.
void Connection::on_cursor_update(const proto::CursorUpdate& update, SessionTime now) {
  if (update.applied) {
    // An old or repeated update is dropped whole.
    if (cursor_sequence_ && static_cast<int32_t>(update.applied->sequence - *cursor_sequence_) <= 0) return;
    cursor_sequence_ = update.applied->sequence;
  }
  if (update.visible && cursor_assembler_.cursor_request_allowed(update.cursor_id, now)) {
    send_message(proto::CursorRequest{update.cursor_id});
  }
  SessionEvent::CursorState state;
  state.cursor_id = update.cursor_id;
  state.x = update.x;
  state.y = update.y;
  state.visible = update.visible;
  if (update.applied) {
    uint32_t applied = update.applied->input_applied;
    state.input_applied = applied;
    // The user moved the pointer after the position the host reports: the view keeps its own pointer.
    state.behind_pointer = last_pointer_id_ && *last_pointer_id_ != applied &&
                           static_cast<int32_t>(*last_pointer_id_ - applied) >= 0;
  }
  queue_event(state);
}

void Connection::output_frames(std::vector<proto::MediaPayload> frames, SessionTime now) {
  // Nothing to do when no frame completed and no new drop was counted.
  if (frames.empty() && assembler_.frames_dropped() == dropped_reported_) return;
  uint64_t now_ns = base::wire_nanos(now);
  auto offset = clock_.clock_offset_ns();
  for (auto& frame : frames) {
    frames_since_stats_ += 1;
    std::optional<double> latency;
    // Latency needs a clock offset; until the clock has one, frames carry none.
    if (offset) latency = frame_latency_ms(now_ns, *offset, frame.timestamp);
    if (latency) stats_latency_.push_back(*latency);

    auto first = first_fragment_times_.find(frame.frame_id);
    if (first != first_fragment_times_.end()) {
      if (offset) {
        if (auto arrival = frame_latency_ms(first->second, *offset, frame.timestamp)) {
          report_latency_.push_back(*arrival);
        }
      }
      first_fragment_times_.erase(first);
    }
    // Ack requests are not recorded while a stream restart is pending; the ring keeps only the
    // newest max_ack_ring ids.
    if (frame.ack_requested && !restart_pending_) {
      ack_ring_.push_back(frame.frame_id);
      while (ack_ring_.size() > Limits::max_ack_ring) ack_ring_.pop_front();
    }
    VideoFrame video = build_video_frame(frame, latency);
    video.received_at = now;
    queue_event(SessionEvent::VideoFrame{std::move(video)});
  }
  // Only the drops since the last FramesDropped event are reported.
  if (assembler_.frames_dropped() != dropped_reported_) {
    queue_event(SessionEvent::FramesDropped{assembler_.frames_dropped() - dropped_reported_});
    dropped_reported_ = assembler_.frames_dropped();
  }
}

// The timers and everything the connection sends on its own or on its
// owner's commands (reports, input, settings, clipboard and files).

std::optional<SessionTime> Connection::next_deadline() const {
  // No deadline after an error. Otherwise it is the periodic tick or any sooner assembler,
  // transfer or restart deadline.
  if (error_) return std::nullopt;
  SessionTime earliest = next_tick_;
  for (const auto& t : {assembler_deadline_, transfer_deadline_, restart_deadline_}) {
    if (t && *t < earliest) earliest = *t;
  }
  return earliest;
}

// Runs due work in a fixed order: stream restart, assembler expiry, transfer step, then the
// periodic tick. Each deadline is cleared before its work, so that work can set a new one.
void Connection::tick(SessionTime now) {
  if (error_) return;
  if (restart_deadline_ && *restart_deadline_ <= now) {
    restart_deadline_.reset();
    // The new stream keeps the current settings except as changed below.
    StreamParams params = stream_;
    // A stream that never got a frame presented may be one the decoder cannot
    // keep up with: the new stream asks for 4:2:0.
    if (!any_frame_presented_) params.chroma444 = false;
    reset_stream(params, now);
    queue_event(SessionEvent::StreamRestarted{stream_});
  }
  if (error_) return;
  if (assembler_deadline_ && *assembler_deadline_ <= now) {
    assembler_deadline_.reset();
    send_nacks(now);
    output_frames(assembler_.expire(now), now);
    if (live() && !probe_ && assembler_.need_sync() && report_due(now)) send_report(now);
  }
  if (transfer_deadline_ && *transfer_deadline_ <= now) {
    transfer_deadline_.reset();
    if (auto rtt = clock_.rtt_ns()) transfers_.rtt = std::chrono::nanoseconds(*rtt);
    transfer::file_transfer_tick(transfers_, now);
    pump_transfers(now);
  }
  if (error_) return;
  if (next_tick_ <= now) run_tick(now);
}

// Sets the next tick first, so the periodic tick keeps its period even when it returns early.
void Connection::run_tick(SessionTime now) {
  next_tick_ = now + kConnectionTickPeriod;
  // A gap longer than tick_gap resets last_receive_, so a paused thread is not mistaken for a
  // silent host.
  if (now - previous_tick_ > Limits::tick_gap) last_receive_ = now;  // the thread was held up
  previous_tick_ = now;
  tick_count_ += 1;

  SessionTime silence = now - last_receive_;
  bool established = state_ == ConnectionState::Established;
  // Silence is allowed to last longer or shorter depending on whether the connection is
  // established.
  if (silence > (established ? Limits::silence_established : Limits::silence_before_established)) {
    fail(SessionError::NotResponding, now);
    return;
  }
  // Stalled is reported once; the next datagram clears stalled_ and allows another.
  if (established && silence > Limits::stall && !stalled_) {
    stalled_ = true;
    queue_event(SessionEvent::Stalled{});
  }
  // Also counts as recent when the clock reads earlier than the last send.
  bool handshake_recent = now < last_handshake_sent_ || now - last_handshake_sent_ <= Limits::handshake_resend;

  // A probe only pings until the host is proven, or resends the hello while still in Hello.
  if (probe_) {
    if (established && !host_proven_) send_message(proto::kPing);
    if (state_ == ConnectionState::Hello && !handshake_recent) send_handshake(now);
    return;
  }
  if (!established) {
    if (!handshake_recent) send_handshake(now);
    return;
  }

  // The assembler's timing follows the measured round trip, converted to seconds.
  if (auto rtt = clock_.rtt_ns()) assembler_.set_rtt(static_cast<double>(*rtt) / 1e9);
  output_frames(assembler_.expire(now), now);
  send_nacks(now);
  send_report(now);
  // The setup is repeated until a first frame has come out.
  if (assembler_.frames_completed() == 0) send_stream_setup(now);
  flush_input(now);
  // Unacknowledged clipboard chunks are resent only every clipboard_resend_ticks ticks.
  if (tick_count_ % Limits::clipboard_resend_ticks == 0) {
    for (auto& chunk : transfer::resend_pending_clipboard(clipboard_sync_, now)) send_message(std::move(chunk));
  }
  if (front_window_tracking_ && now - last_track_sent_ > Limits::front_window_repeat) {
    last_track_sent_ = now;
    send_message(proto::TrackFrontWindow{1});
  }
  send_statistics(now);
}

// Runs at most once per elapsed second. For example, 90 frames and 1,500,000 bytes over 1.5 s give
// 60 fps and 8 Mbps.
void Connection::send_statistics(SessionTime now) {
  double elapsed = seconds_between(now, last_stats_);
  if (elapsed < 1.0) return;
  SessionEvent::Stats stats;
  // The median of latencies since the last stats; exchange empties the list for the next interval.
  stats.latency_ms = median_of(std::exchange(stats_latency_, {}));
  if (auto rtt = clock_.rtt_ns()) stats.rtt_ms = static_cast<double>(*rtt) / 1e6;
  stats.fps = frames_since_stats_ / elapsed;
  stats.mbps = static_cast<double>(bytes_since_stats_) * 8.0 / elapsed / 1e6;
  // Unlike fps and mbps, the drop count is the assembler's running total.
  stats.frames_dropped = assembler_.frames_dropped();
  stats.host_kbps = host_kbps_;
  stats.fragments_rebuilt = assembler_.fragments_rebuilt();
  stats.fragments_requested = assembler_.fragments_requested();
  queue_event(stats);
  last_stats_ = now;
  frames_since_stats_ = 0;
  bytes_since_stats_ = 0;
}

// An explicit request always makes a report due; otherwise it is due only while the assembler
// needs a keyframe.
bool Connection::report_due(SessionTime now) const {
  if (report_requested_) return true;
  if (!assembler_.needs_keyframe(now)) return false;
  if (!last_due_report_) return true;
  // A keyframe handed out since the last request answered it: this is a new
  // loss, and waiting out the calm interval would freeze the picture for it.
  if (assembler_.last_keyframe_id() != keyframe_at_due_report_) return true;
  // Without a round-trip time, 0.4 s is assumed.
  double r = clock_.rtt_ns() ? static_cast<double>(*clock_.rtt_ns()) / 1e9 : 0.4;
  // Repeated quickly until the host echoes the request, then at a calmer pace.
  double interval = report_acked_ ? std::max(2.5 * r, 0.5) : std::max(1.5 * r + 0.02, 0.05);
  // A clock that reads earlier than the last request never makes it due.
  return now >= *last_due_report_ && seconds_between(now, *last_due_report_) >= interval;
}

void Connection::send_report(SessionTime now) {
  double elapsed = seconds_between(now, last_report_);
  bool due = report_due(now);
  // A due report starts a new request: the echo state is cleared and the current keyframe id is
  // noted for report_due.
  if (due) {
    last_due_report_ = now;
    last_due_report_ns_ = base::wire_nanos(now);
    report_acked_ = false;
    keyframe_at_due_report_ = assembler_.last_keyframe_id();
    report_requested_ = false;
  }
  // Clamped to zero if the assembler's byte count is below the last snapshot.
  uint64_t bytes = assembler_.bytes_received() > bytes_at_report_ ? assembler_.bytes_received() - bytes_at_report_ : 0;

  proto::ReceiverReport report;
  report.client_time_ns = base::wire_nanos(now);
  report.reserved = 0;
  // Counters are sent as differences since the last report; the snapshots are taken after sending.
  report.frames_completed = assembler_.frames_completed() - completed_at_report_;
  report.frames_dropped = assembler_.frames_dropped() - dropped_at_report_;
  report.keyframe_request = due;
  report.receive_kbps = receive_kbps(bytes, elapsed);
  report.fragments_expected = assembler_.fragments_expected() - expected_at_report_;
  report.fragments_lost = assembler_.fragments_lost() - lost_at_report_;
  report.jitter_ms = report_jitter_.take(report_latency_, now);
  // Unlike the other counts, this is the running total, including fragment headers.
  report.bytes_received = bytes_total_;
  if (auto rtt = clock_.rtt_ns()) {
    // Milliseconds, capped at 65535 to fit the field; the no-keyframe flag is sent only once a
    // round trip is known.
    report.rtt_ms = static_cast<uint16_t>(std::min<uint64_t>(*rtt / 1'000'000, 65535));
    report.no_keyframe_yet = !assembler_.last_keyframe_id().has_value();
  }
  send_message(report);

  completed_at_report_ = assembler_.frames_completed();
  dropped_at_report_ = assembler_.frames_dropped();
  bytes_at_report_ = assembler_.bytes_received();
  expected_at_report_ = assembler_.fragments_expected();
  lost_at_report_ = assembler_.fragments_lost();
  last_report_ = now;
}

void Connection::send_report_now(SessionTime now) {
  // The flag stays set when nothing can be sent now, so the next report carries the keyframe
  // request.
  report_requested_ = true;
  if (live() && !probe_) send_report(now);
}

void Connection::send_nacks(SessionTime now) {
  for (const NackRequest& request : assembler_.nack_list(now)) {
    send_message(proto::Nack{request.frame_id, request.indices});
  }
  // The assembler's next deadline joins any earlier one already set.
  if (auto deadline = assembler_.next_deadline()) set_earliest(assembler_deadline_, *deadline);
}

// ---- Input ----

void Connection::queue_input(uint32_t id, proto::WireInputEvent event, SessionTime now) {
  // Pointer ids are remembered so cursor updates can tell when the host lags the pointer.
  if (error_) return;
  if (event.kind() == proto::InputKind::Pointer) last_pointer_id_ = id;
  input_ring_.push(id, event);
  flush_input(now);
}

// Reserves a place for a paste in input order; paste_clipboard fills it in later, and nothing is
// flushed here.
void Connection::queue_clipboard_marker(uint32_t id, SessionTime now) {
  if (error_) return;
  input_ring_.push_marker(id, now);
}

void Connection::paste_clipboard(ClipboardContent content, uint32_t marker_id, SessionTime now) {
  // The marker must still be pending and present in the ring, or the content is dropped.
  if (!input_ring_.take_pending(marker_id)) return;  // forgotten already: the content is dropped
  proto::WireInputEvent* marker = input_ring_.find(marker_id);
  if (!marker) return;
  // When not live, the marker is left as it was pushed.
  if (live()) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      // Text goes out as clipboard chunks before the flush below, and the marker points at the
      // clipboard sequence they carry.
      for (auto& chunk : transfer::push_local_clipboard(clipboard_sync_, *text, now)) send_message(std::move(chunk));
      *marker = proto::WireInputEvent::ClipboardMarker{proto::kMarkerText, clipboard_sync_.seq};
    } else {
      auto& png = std::get<ClipboardPng>(content).png;
      uint64_t size = png.size();
      // A picture goes out as a clipboard-picture transfer, and the marker points at its transfer
      // id.
      uint32_t id = transfer::file_transfer_offer(transfers_, transfer::kClipboardPictureName,
                                                  std::make_unique<FileSourceBytes>(std::move(png)), size,
                                                  static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture), now);
      pump_transfers(now);
      *marker = proto::WireInputEvent::ClipboardMarker{proto::kMarkerPicture, id};
    }
  }
  flush_input(now);
}

void Connection::flush_input(SessionTime now) {
  // Stale inputs are forgotten even when nothing can be sent.
  input_ring_.forget_stale_inputs(now);
  if (!live() || input_ring_.empty()) return;
  if (auto batch = input_ring_.collect_input_batch()) send_message(std::move(*batch));
}

// ---- Frames and the stream ----

void Connection::frame_presented(uint32_t frame_id) {
  // Ignored while a restart is pending; otherwise any presented frame counts, acked or not.
  if (restart_pending_) return;
  any_frame_presented_ = true;
  auto it = std::find(ack_ring_.begin(), ack_ring_.end(), frame_id);
  // Only frames the host asked to have acknowledged are acked, each at most once, since the id
  // leaves the ring.
  if (it == ack_ring_.end()) return;
  ack_ring_.erase(it);
  if (live()) send_message(proto::FrameAck{frame_id});
}

void Connection::schedule_stream_restart(SessionTime now) {
  // Returns when a restart is already scheduled.
  if (restart_pending_ && restart_deadline_) return;
  restart_pending_ = true;
  SessionTime at = now;
  // A restart comes no sooner than restart_spacing after the last one.
  if (last_restart_ && *last_restart_ + Limits::restart_spacing > at) at = *last_restart_ + Limits::restart_spacing;
  restart_deadline_ = at;
}

// Starts a stream over: a fresh assembler and zeroed report snapshots, so the next report's
// differences start from zero. The cumulative byte total is kept.
void Connection::reset_stream(StreamParams params, SessionTime now) {
  stream_ = std::move(params);
  assembler_ = Assembler{};
  // The fresh assembler gets the known round trip at once, without waiting for the next tick.
  if (auto rtt = clock_.rtt_ns()) assembler_.set_rtt(static_cast<double>(*rtt) / 1e9);
  assembler_deadline_.reset();
  cursor_sequence_.reset();
  bytes_at_report_ = 0;
  completed_at_report_ = 0;
  dropped_at_report_ = 0;
  expected_at_report_ = 0;
  lost_at_report_ = 0;
  dropped_reported_ = 0;
  ack_ring_.clear();
  restart_pending_ = false;
  last_restart_ = now;
  restart_deadline_.reset();
  if (live()) send_stream_setup(now);
}

// ---- Settings ----

void Connection::select_display(uint32_t display_id) {
  // Ignored when not live.
  if (live()) send_message(proto::ChooseDisplay{display_id});
}

void Connection::set_audio(bool on) {
  audio_ = on;
  if (live()) send_message(proto::EnableAudio{on});
}

void Connection::set_privacy_mode(bool on) {
  privacy_mode_ = on;
  if (live()) send_message(proto::EnablePrivacy{on});
}

void Connection::set_viewport(uint16_t width, uint16_t height, SessionTime now) {
  // An unchanged size sends nothing.
  if (width == viewport_width_ && height == viewport_height_) return;
  viewport_width_ = width;
  viewport_height_ = height;
  if (live()) send_stream_setup(now);
}

void Connection::set_front_window_tracking(bool on, SessionTime now) {
  if (on == front_window_tracking_) return;
  front_window_tracking_ = on;
  if (on) {
    // Turning tracking on restarts the repeat timer that run_tick uses to send the request again.
    last_track_sent_ = now;
    if (live()) send_message(proto::TrackFrontWindow{1});
  } else if (live()) {
    send_message(proto::kTrackFrontWindowOff);
  }
}

void Connection::fit_front_window() {
  if (live()) send_message(proto::kFrontWindowFit);
}

void Connection::request_cursor_image(uint32_t cursor_id, SessionTime now) {
  // Forgetting the delivered image lets it be requested again, still subject to the assembler's
  // request limit.
  cursor_assembler_.forget_delivered(cursor_id);
  if (live() && cursor_assembler_.cursor_request_allowed(cursor_id, now)) {
    send_message(proto::CursorRequest{cursor_id});
  }
}

// ---- Clipboard and files ----

void Connection::send_clipboard_text(std::string_view text, SessionTime now) {
  // Clipboard text is dropped when not live.
  if (!live()) return;
  for (auto& chunk : transfer::push_local_clipboard(clipboard_sync_, text, now)) send_message(std::move(chunk));
}

void Connection::send_clipboard_image(proto::Bytes png, SessionTime now) {
  // A picture is sent as a clipboard-picture transfer and dropped when not live.
  if (!live()) return;
  uint64_t size = png.size();
  transfer::file_transfer_offer(transfers_, transfer::kClipboardPictureName,
                                std::make_unique<FileSourceBytes>(std::move(png)), size,
                                static_cast<uint8_t>(transfer::TransferKind::ClipboardPicture), now);
  pump_transfers(now);
}

std::optional<uint32_t> Connection::send_file(std::string name, std::unique_ptr<transfer::FileSource> source,
                                              uint64_t size, SessionTime now) {
  // A refused file closes its source and reports a failure without a transfer id.
  const char* refusal = nullptr;
  if (!live()) {
    refusal = "not connected";
  } else if (size > Limits::max_file_size) {
    refusal = "file too large";
  }
  if (refusal) {
    if (source) source->close();
    queue_event(SessionEvent::TransferFailed{std::move(name), transfer::TransferError::other(refusal), std::nullopt,
                                             false});
    return std::nullopt;
  }
  // The returned id is the one later transfer events carry.
  uint32_t id = transfer::file_transfer_offer(transfers_, std::move(name), std::move(source), size,
                                              static_cast<uint8_t>(transfer::TransferKind::File), now);
  pump_transfers(now);
  return id;
}

void Connection::cancel_transfer(uint32_t transfer_id, SessionTime now) {
  // Pumped at once so the cancel message and its events leave now.
  transfer::file_transfer_cancel(transfers_, transfer_id);
  pump_transfers(now);
}

}  // namespace vt::client
