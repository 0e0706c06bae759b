#pragma once
// `Connection`: the protocol state of one host session toward one resolved
// host address.
//
// A passive object: no socket, no thread, no clock. Its owner (the session
// thread, or a host probe) creates it for one address, feeds it every datagram
// from that address (`handle_datagram`), forwards the user's pairing answer
// (`answer_pairing`) and, after every call, drains its two queues: the
// datagrams to send to the host (`take_datagrams`, in order) and the
// `SessionEvent`s to report (`take_events`, in order). Every operation takes
// `now`, the session time (base/clock.h).
//
// The handshake, as the client sees it:
//
//   Hello ───────────────▶                    (queued by the constructor)
//        ◀─────────────── HelloReply          keys derived; HostReached
//   trusted host with the expected key:       Established, StreamSetup
//   otherwise (or another key that is allowed):
//   PairingNonce ────────▶                    Pairing
//        ◀─────────────── PairingReveal       commitment checked; PairingCode
//        ◀═══════════════ PairingAnswer       (sealed) the host user's answer
//   answer_pairing(yes)                       the local user's answer
//   both yes, in either order:                TrustStore::trust; HostKey,
//                                             PairingResult; Established, StreamSetup
//
// A `Refusal` ends a connection only while the handshake is under way: it
// travels in the clear without authentication, so once established anyone on
// the path could otherwise end the session with one forged datagram.
//
// Once established the connection runs on its own clock (`tick`, every
// 100 ms; the owner calls it when `next_deadline` is due): silence and stall
// detection, receiver reports with keyframe requests, input batches resent
// until acknowledged, requests for lost fragments, once-a-second `Stats`, and
// the file-transfer timers. Commands from the owner arrive as the operations
// below `tick`; messages from the host change its state or become events.
//
// The first error ends the connection (`fail`): `SessionEvent::Closed` is
// queued once and the connection is dead: it ignores datagrams and sends
// nothing more.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vt/base/clock.h"
#include "vt/client/assembler.h"
#include "vt/client/cursor_assembler.h"
#include "vt/client/file_writer.h"
#include "vt/client/input_ring.h"
#include "vt/client/link_measure.h"
#include "vt/client/receive_store.h"
#include "vt/client/session_command.h"
#include "vt/client/session_config.h"
#include "vt/client/session_error.h"
#include "vt/client/session_event.h"
#include "vt/crypto/keys.h"
#include "vt/crypto/seal.h"
#include "vt/crypto/trust.h"
#include "vt/net/socket_address.h"
#include "vt/proto/handshake.h"
#include "vt/proto/messages.h"
#include "vt/proto/wire.h"
#include "vt/transfer/clipboard_exchange.h"
#include "vt/transfer/file_transfers.h"

namespace vt::client {

enum class ConnectionState : uint8_t {
  Hello,        // `Hello` sent, waiting for `HelloReply` (the initial state)
  Pairing,      // `PairingNonce` sent, the pairing code is being compared
  Established,  // session keys confirmed; stream traffic flows
};

// What the owner supplies to make a connection.
struct ConnectionParams {
  net::SocketAddress peer_addr;   // the host address; reported in `HostReached`
  std::string device_name;   // sent in `Hello` (cut to 64 bytes)
  std::string host_name;     // the name a newly paired host is trusted under
  std::optional<std::filesystem::path> download_dir;  // where incoming files go
  std::shared_ptr<crypto::TrustStore> trust_store;
  crypto::KeyPair identity;  // this PC's long-term key pair
  StreamParams stream;
  uint16_t viewport_width = 0;
  uint16_t viewport_height = 0;
  std::optional<proto::Key32> pinned_host_key;
  bool allow_other_key = false;  // another host key leads to pairing instead of failure
  bool probe = false;            // probe mode: never pair, never stream
  bool audio = false;
  std::optional<bool> privacy_mode;
  RandomSource random;  // the ephemeral key and pairing nonce; empty: the system source
  // The disk work of incoming files; none: done at once on the caller's thread.
  std::shared_ptr<FileWriter> file_writer;
  FileSinkFactory file_sinks;  // empty: files on the disk (`open_disk_file_sink`)
};

class Connection {
 public:
  // Makes the connection's ephemeral key pair and pairing nonce and queues
  // `Hello`. Throws std::runtime_error("system randomness") when the system
  // random source fails (a fatal error of the session).
  Connection(ConnectionParams params, base::SessionTime now);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  // One datagram received from `peer_addr`.
  void handle_datagram(std::span<const uint8_t> datagram, base::SessionTime now);
  // The local user's answer to the pairing code (`SessionCommand::AnswerPairing`).
  void answer_pairing(bool yes, base::SessionTime now);
  // Seals and queues one control message; dropped while no keys exist.
  void send_message(const proto::ControlMessage& message);
  // Ends the connection with `error`; the first error wins.
  void fail(SessionError error, base::SessionTime now);
  // The owner closes a live connection: `Goodbye` when established, then the
  // error `Closed`. Queues no event.
  void close(base::SessionTime now);
  // `StreamSetup`, `EnableAudio`, and `EnablePrivacy` when set.
  void send_stream_setup(base::SessionTime now);
  // Sends the file-transfer messages and turns the transfer events into
  // session events; arms the transfer timer while transfers are active.
  void pump_transfers(base::SessionTime now);

  // ---- Timers and outgoing traffic ----
  // Periodic work: the stream restart, assembler, transfer and 100 ms tick timers, each when due.
  void tick(base::SessionTime now);
  // The earliest timer; none once the connection is dead.
  std::optional<base::SessionTime> next_deadline() const;
  // Whether the next receiver report carries the keyframe request.
  bool report_due(base::SessionTime now) const;
  // A receiver report at once, carrying the keyframe request (`SendReportNow`).
  void send_report_now(base::SessionTime now);
  // Input events and clipboard markers, with ids from the session handle's counter.
  void queue_input(uint32_t id, proto::WireInputEvent event, base::SessionTime now);
  void queue_clipboard_marker(uint32_t id, base::SessionTime now);
  void paste_clipboard(ClipboardContent content, uint32_t marker_id, base::SessionTime now);
  // One `InputBatch` from the head of the unacknowledged input.
  void flush_input(base::SessionTime now);
  void send_clipboard_text(std::string_view text, base::SessionTime now);
  void send_clipboard_image(proto::Bytes png, base::SessionTime now);
  // Starts an outgoing file transfer; none (and `TransferFailed`) when not
  // live or larger than 4 GiB.
  std::optional<uint32_t> send_file(std::string name, std::unique_ptr<transfer::FileSource> source, uint64_t size,
                                    base::SessionTime now);
  // Cancels a transfer in either direction.
  void cancel_transfer(uint32_t transfer_id, base::SessionTime now);
  void select_display(uint32_t display_id);
  void set_audio(bool on);
  void set_privacy_mode(bool on);
  void set_viewport(uint16_t width, uint16_t height, base::SessionTime now);
  void set_front_window_tracking(bool on, base::SessionTime now);
  void fit_front_window();
  void request_cursor_image(uint32_t cursor_id, base::SessionTime now);
  // The owner presented a frame (`FrameAck` when the host asked for one).
  void frame_presented(uint32_t frame_id);
  // A stream reset, at least 1 s after the previous one (after a decoder error).
  void schedule_stream_restart(base::SessionTime now);
  // Resets the stream with new preferences and sends `StreamSetup` when live.
  void reset_stream(StreamParams params, base::SessionTime now);

  // The queued datagrams (to send to `peer_addr`, in order) and events.
  std::vector<proto::Bytes> take_datagrams();
  // A datagram from `take_datagrams` that has been sent: its buffer is kept
  // for a later sealed message, so that sending allocates nothing per packet.
  void recycle_datagram(proto::Bytes datagram);
  std::vector<SessionEvent> take_events();

  ConnectionState state() const { return state_; }
  const std::optional<SessionError>& error() const { return error_; }
  bool live() const { return state_ == ConnectionState::Established && !error_; }
  const net::SocketAddress& peer_addr() const { return peer_addr_; }
  bool probe() const { return probe_; }
  const std::optional<proto::Key32>& host_key() const { return host_key_; }
  bool host_proven() const { return host_proven_; }
  bool reveal_verified() const { return reveal_verified_; }
  const crypto::KeyPair& ephemeral() const { return ephemeral_; }
  const proto::Key16& pairing_nonce() const { return pairing_nonce_; }
  base::SessionTime last_receive() const { return last_receive_; }
  base::SessionTime last_handshake_sent() const { return last_handshake_sent_; }
  bool stalled() const { return stalled_; }
  const StreamParams& stream() const { return stream_; }
  bool front_window_tracking() const { return front_window_tracking_; }
  // The file transfers of this connection and their timer.
  transfer::FileTransfers& transfers() { return transfers_; }
  const std::optional<base::SessionTime>& transfer_deadline() const { return transfer_deadline_; }
  // Sealed datagrams sent so far under the client-to-host key.
  uint64_t send_counter() const { return keys_ ? keys_->send.counter() : 0; }
  // Traffic state, for the owner and for tests.
  std::optional<uint64_t> rtt_ns() const { return clock_.rtt_ns(); }
  std::optional<int64_t> clock_offset_ns() const { return clock_.clock_offset_ns(); }
  uint32_t host_kbps() const { return host_kbps_; }
  const InputRing& input_ring() const { return input_ring_; }
  std::size_t frames_awaiting_ack() const { return ack_ring_.size(); }
  const Assembler& assembler() const { return assembler_; }
  bool restart_pending() const { return restart_pending_; }
  std::optional<uint8_t> host_state() const { return host_state_; }
  const transfer::FileTransfers& transfers() const { return transfers_; }

 private:
  struct Keys {
    crypto::SendState send;        // client-to-host key, counter and the buffers of sent datagrams
    crypto::ReceiveState receive;  // host-to-client key and its replay window
  };

  void send_handshake(base::SessionTime now);
  void confirm_pairing(base::SessionTime now);
  void on_hello_reply(const proto::HelloReply& reply, base::SessionTime now);
  void on_pairing_reveal(const proto::PairingReveal& reveal, base::SessionTime now);
  void on_refusal(const proto::Refusal& refusal, base::SessionTime now);
  void on_sealed(std::span<const uint8_t> body, base::SessionTime now);
  void on_pairing_answer(const proto::PairingAnswer& answer, base::SessionTime now);
  // A message from the host on an established connection.
  void on_host_message(const proto::ControlMessage& message, base::SessionTime now);
  void queue_event(SessionEvent event);

  // Traffic helpers.
  void send_report(base::SessionTime now);
  void send_nacks(base::SessionTime now);
  void output_frames(std::vector<proto::MediaPayload> frames, base::SessionTime now);
  void run_tick(base::SessionTime now);
  void send_statistics(base::SessionTime now);
  void on_video_fragment(const proto::VideoFragment& fragment, base::SessionTime now);
  void on_host_report(const proto::HostReport& report, base::SessionTime now);
  void on_cursor_update(const proto::CursorUpdate& update, base::SessionTime now);
  void handle_file_message(const proto::ControlMessage& message, base::SessionTime now);

  ConnectionState state_ = ConnectionState::Hello;
  std::optional<SessionError> error_;

  net::SocketAddress peer_addr_;
  std::string device_name_;
  std::string host_name_;
  std::shared_ptr<crypto::TrustStore> trust_store_;
  crypto::KeyPair identity_;
  std::optional<proto::Key32> pinned_host_key_;
  bool allow_other_key_ = false;
  bool probe_ = false;

  crypto::KeyPair ephemeral_;
  proto::Key16 pairing_nonce_{};
  std::optional<proto::Key32> host_key_;
  std::optional<proto::Key32> transcript_;
  std::optional<proto::Key32> commitment_;
  std::optional<Keys> keys_;
  bool reveal_verified_ = false;
  bool host_accepted_ = false;
  std::optional<bool> local_answer_;
  bool host_proven_ = false;

  // Stream settings (commands change them).
  StreamParams stream_;
  uint16_t viewport_width_ = 0;
  uint16_t viewport_height_ = 0;
  bool audio_ = false;
  std::optional<bool> privacy_mode_;
  bool front_window_tracking_ = false;

  // Reassembly, clipboard and file transfers of what travels once established.
  Assembler assembler_;
  CursorAssembler cursor_assembler_;
  transfer::ClipboardExchange clipboard_sync_;
  ReceiveStore* storage_ = nullptr;  // owned by `transfers_`, which writes incoming files through it
  transfer::FileTransfers transfers_;
  std::optional<base::SessionTime> transfer_deadline_;

  std::vector<proto::Bytes> send_queue_;
  // The plaintext of the message being sealed; kept from message to message.
  proto::Bytes plaintext_buffer_;
  // Where sealed packets are opened; it grows to the largest packet seen.
  static constexpr std::size_t kOpenBufferStart = 2048;
  std::vector<uint8_t> open_buffer_;
  std::deque<SessionEvent> event_queue_;

  // Clocks of the handshake, silence and tick timers.
  base::SessionTime last_receive_{};
  base::SessionTime last_handshake_sent_{};
  base::SessionTime previous_tick_{};
  base::SessionTime next_tick_{};
  uint64_t tick_count_ = 0;
  bool stalled_ = false;

  // Input waiting for the host's acknowledgement, and frames waiting for presentation.
  InputRing input_ring_;
  std::optional<uint32_t> last_pointer_id_;
  std::deque<uint32_t> ack_ring_;

  // Round trip, clock offset and the host's figures.
  ClockSync clock_;
  uint32_t host_kbps_ = 0;
  std::optional<uint8_t> host_state_;

  // Receiver reports.
  bool report_requested_ = false;
  std::optional<base::SessionTime> last_due_report_;
  uint64_t last_due_report_ns_ = 0;
  bool report_acked_ = false;
  // The last keyframe handed out when that request left.
  std::optional<uint32_t> keyframe_at_due_report_;
  base::SessionTime last_report_{};
  std::vector<double> report_latency_;
  ReportJitter report_jitter_;
  uint64_t bytes_at_report_ = 0;
  uint32_t completed_at_report_ = 0;
  uint32_t dropped_at_report_ = 0;
  uint32_t expected_at_report_ = 0;
  uint32_t lost_at_report_ = 0;

  // Statistics.
  std::vector<double> stats_latency_;
  uint64_t bytes_total_ = 0;
  uint64_t bytes_since_stats_ = 0;
  uint32_t frames_since_stats_ = 0;
  uint32_t dropped_reported_ = 0;
  base::SessionTime last_stats_{};
  // Session time (ns) of the first fragment seen of each frame.
  std::map<uint32_t, uint64_t> first_fragment_times_;

  // Timers besides the tick.
  std::optional<base::SessionTime> assembler_deadline_;
  std::optional<base::SessionTime> last_restart_;
  std::optional<base::SessionTime> restart_deadline_;
  bool restart_pending_ = false;
  bool any_frame_presented_ = false;
  base::SessionTime last_track_sent_{};

  // The sequence of the last `CursorUpdate` accepted.
  std::optional<uint32_t> cursor_sequence_;
};

// The tick period of a connection.
inline constexpr base::SessionTime kConnectionTickPeriod = std::chrono::milliseconds(100);

// Timings and limits of a connection's traffic, with the reason for each.
struct ConnectionLimits {
  // Silence that ends a connection: before establishment the host may simply
  // not be there; once streaming, a long pause may be a network change.
  static constexpr base::SessionTime silence_before_established = std::chrono::seconds(5);
  static constexpr base::SessionTime silence_established = std::chrono::seconds(15);
  // Silence after which the owner hears `Stalled` (and may look for another address).
  static constexpr base::SessionTime stall = std::chrono::milliseconds(1200);
  // A tick this late means the thread was held up: the gap is not silence.
  static constexpr base::SessionTime tick_gap = std::chrono::seconds(2);
  // `Hello` / `PairingNonce` are repeated this often until answered.
  static constexpr base::SessionTime handshake_resend = std::chrono::milliseconds(300);
  static constexpr base::SessionTime stats_period = std::chrono::seconds(1);
  static constexpr base::SessionTime front_window_repeat = std::chrono::seconds(1);
  static constexpr base::SessionTime restart_spacing = std::chrono::seconds(1);
  static constexpr base::SessionTime transfer_tick = std::chrono::milliseconds(10);
  // Frames waiting for presentation so that their acknowledgement can go out.
  static constexpr std::size_t max_ack_ring = 64;
  // Frames remembered by first-fragment time: emptied before an insert at this size.
  static constexpr std::size_t max_first_fragment_times = 257;
  // The largest file offered: the receiving side refuses anything larger.
  static constexpr uint64_t max_file_size = 4ull << 30;
  // Clipboard resends run on every third tick.
  static constexpr uint64_t clipboard_resend_ticks = 3;
};

}  // namespace vt::client
