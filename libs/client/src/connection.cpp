#include "vt/client/connection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include "vt/base/random.h"
#include "vt/crypto/pairing.h"
#include "vt/crypto/session_keys.h"
#include "vt/proto/envelope.h"
#include "vt/proto/handshake.h"
#include "vt/base/overloaded.h"

namespace vt::client {

namespace {

using base::Overloaded;

}  // namespace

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
  auto storage = std::make_unique<ReceiveStore>(std::move(params.download_dir), std::move(params.file_writer),
                                                std::move(params.file_sinks));
  storage_ = storage.get();
  transfers_ = transfer::new_file_transfers(std::move(storage));
  const RandomSource random = params.random ? params.random : RandomSource(base::fill_random);
  proto::Key32 secret{};
  if (!random(secret) || !random(pairing_nonce_)) throw std::runtime_error("system randomness");
  ephemeral_.secret = crypto::clamp_secret(secret);
  ephemeral_.public_key = crypto::public_key_for(ephemeral_.secret);

  next_tick_ = now + kConnectionTickPeriod;
  previous_tick_ = now;
  last_receive_ = now;
  last_report_ = now;
  last_stats_ = now;
  last_track_sent_ = now;
  send_handshake(now);
}

std::vector<proto::Bytes> Connection::take_datagrams() {
  std::vector<proto::Bytes> out;
  out.swap(send_queue_);
  return out;
}

void Connection::recycle_datagram(proto::Bytes datagram) {
  if (keys_) keys_->send.recycle(std::move(datagram));
}

std::vector<SessionEvent> Connection::take_events() {
  std::vector<SessionEvent> out(std::make_move_iterator(event_queue_.begin()),
                                std::make_move_iterator(event_queue_.end()));
  event_queue_.clear();
  return out;
}

void Connection::queue_event(SessionEvent event) { event_queue_.push_back(std::move(event)); }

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

void Connection::send_message(const proto::ControlMessage& message) {
  if (!keys_) return;
  proto::encode_message_into(message, plaintext_buffer_);
  send_queue_.push_back(keys_->send.seal(plaintext_buffer_));
  // A rare large message (a clipboard chunk, a file chunk) does not keep its buffer.
  if (plaintext_buffer_.capacity() > crypto::SendState::kKeptCapacity) proto::Bytes{}.swap(plaintext_buffer_);
}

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

void Connection::handle_datagram(std::span<const uint8_t> datagram, base::SessionTime now) {
  if (error_) return;
  if (proto::is_sealed_datagram(datagram)) {
    // Any datagram with the sealed header counts as traffic, even one that
    // then fails to open.
    last_receive_ = now;
    stalled_ = false;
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

  bool key_differs = pinned_host_key_ && *pinned_host_key_ != reply.host_static_key;
  if (key_differs && !allow_other_key_) {
    fail(SessionError::UnexpectedHost, now);
    return;
  }
  bool known_key = !key_differs;
  queue_event(SessionEvent::HostReached{peer_addr_, known_key});

  // The store is asked only when the host says it holds us as paired.
  bool trusted = reply.paired && trust_store_ && trust_store_->is_trusted(reply.host_static_key);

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

void Connection::on_pairing_reveal(const proto::PairingReveal& reveal, base::SessionTime now) {
  if (state_ != ConnectionState::Pairing || reveal_verified_ || !transcript_ || !commitment_) return;
  if (!crypto::verify_commitment(reveal.nonce, *transcript_, *commitment_)) {
    fail(SessionError::PairingVerificationFailed, now);
    return;
  }
  reveal_verified_ = true;
  queue_event(SessionEvent::PairingCode{crypto::pairing_code(*transcript_, pairing_nonce_, reveal.nonce)});
}

void Connection::on_refusal(const proto::Refusal& refusal, base::SessionTime now) {
  // Unauthenticated: believed only while the handshake is under way.
  if (state_ == ConnectionState::Established) return;
  fail(refusal.declined() ? SessionError::PairingDeclined : SessionError::SharingOff, now);
}

void Connection::on_sealed(std::span<const uint8_t> body, base::SessionTime now) {
  if (!keys_) return;
  // Opened into a buffer kept for the connection: nothing is allocated per packet.
  if (open_buffer_.size() < body.size()) open_buffer_.resize(std::max<std::size_t>(body.size(), kOpenBufferStart));
  auto plaintext = crypto::open_datagram_into(keys_->receive, body, open_buffer_);
  if (!plaintext) return;
  auto message = proto::decode_message(*plaintext);
  if (!message) return;

  if (!host_proven_ && host_key_) {
    host_proven_ = true;
    if (state_ == ConnectionState::Established) {
      queue_event(SessionEvent::HostKey{*host_key_});
      if (probe_) queue_event(SessionEvent::ProbeReady{});
    }
  }

  if (state_ != ConnectionState::Established) {
    if (const auto* answer = std::get_if<proto::PairingAnswer>(&*message)) on_pairing_answer(*answer, now);
    return;
  }
  on_host_message(*message, now);
}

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

void Connection::confirm_pairing(base::SessionTime now) {
  if (state_ != ConnectionState::Pairing || !host_accepted_ || local_answer_ != true || !host_key_) return;
  // A store that cannot record the host does not stop this connection.
  if (trust_store_) (void)trust_store_->trust(*host_key_, host_name_);
  state_ = ConnectionState::Established;
  queue_event(SessionEvent::HostKey{*host_key_});
  queue_event(SessionEvent::PairingResult{true});
  send_stream_setup(now);
}

void Connection::fail(SessionError error, base::SessionTime now) {
  if (error_) return;
  transfer::file_transfer_abort_all(transfers_, session_error_message(error));
  error_ = error;
  pump_transfers(now);
  queue_event(SessionEvent::Closed{std::move(error)});
}

void Connection::close(base::SessionTime now) {
  if (error_) return;
  if (state_ == ConnectionState::Established) send_message(proto::kGoodbye);
  error_ = SessionError::Closed;
  transfer::file_transfer_abort_all(transfers_, session_error_message(*error_));
  pump_transfers(now);
}

void Connection::pump_transfers(base::SessionTime now) {
  for (const auto& message : transfers_.take_messages()) send_message(message);
  for (auto& event : transfers_.take_events()) {
    std::visit(Overloaded{
                   [&](transfer::TransferProgress& p) {
                     queue_event(SessionEvent::TransferStarted{std::move(p.name), p.done, p.size, p.id, p.kind,
                                                               p.incoming});
                   },
                   [&](transfer::TransferReceived& r) {
                     auto stored = storage_->take_received(r.id);
                     if (!stored) return;
                     auto* bytes = std::get_if<ReceivedBytes>(&*stored);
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
  if (transfers_.active() && !transfer_deadline_ && !error_) transfer_deadline_ = now + std::chrono::milliseconds(10);
}

}  // namespace vt::client
