#pragma once
// The Selka test host, streaming side: what a host does once a client's
// handshake is done, as a passive object that tests drive in memory on a
// simulated clock (datagrams in, datagrams out; the host's time passed in).
//
// Built on `HostHandshake` (which answers the handshake, seals the host's
// messages and opens the client's). Written from the protocol's description,
// independently of the client's code:
//
//   client StreamSetup     -> StreamConfig (once per new set of preferences);
//                             streaming starts with a keyframe
//   client ReceiverReport  -> HostReport (echo of the report's client time,
//                             host clock, bit rate, newest input applied, host
//                             state); a keyframe request makes the next frame one
//   client Nack            -> the named data fragments again (all of them for a
//                             whole-frame request), marked as retransmissions
//   client InputBatch      -> events applied once each, in id order
//   client FrameAck, EnableAudio, EnablePrivacy, ChooseDisplay,
//          TrackFrontWindow, FrontWindowFit, CursorRequest -> recorded;
//          ChooseDisplay answers with a `DisplayList`, CursorRequest with the
//          cursor's chunks, TrackFrontWindow on with a `FrontWindowRect`
//   clipboard and file messages -> the host's own clipboard exchange and file
//          transfers (the protocol machines of vt::transfer), files kept in memory
//
// The host's side of video: `next_frame` asks the frame source for the next
// encoded frame (a keyframe when one is wanted), cuts its payload into
// fragments of at most `fragment_size` bytes plus XOR parity, seals them and
// keeps the last frames to answer requests.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vt/proto/messages.h"
#include "vt/selka_host/host_handshake.h"
#include "vt/transfer/clipboard_exchange.h"
#include "vt/transfer/file_transfers.h"

namespace vt::selka_host {

// One encoded frame from the host's encoder, laid out as a frame payload.
struct EncodedFrame {
  Bytes payload;
  bool keyframe = false;
  bool layered = false;
};

// Gives the next frame; `keyframe_wanted` asks for a keyframe.
using FrameSource = std::function<EncodedFrame(bool keyframe_wanted)>;

struct StreamOptions {
  // What `StreamConfig` announces.
  uint16_t width = 640;
  uint16_t height = 360;
  uint8_t chroma = proto::kStreamChroma420;
  uint32_t kbps = 8000;
  std::optional<proto::FormatOption> format = proto::FormatOption::Format420;
  // How frames are cut.
  std::size_t fragment_size = 1000;
  uint8_t parity_groups = 0;
  uint32_t first_frame_id = 1;
  // Every n-th frame asks for a `FrameAck` (0: none).
  uint32_t ack_every = 0;
  // Frames kept to answer requests.
  std::size_t history = 120;
  // The host clock is the host's time passed in plus this.
  int64_t clock_offset_ns = 0;
  // Apply input (false: a host that never acknowledges input).
  bool apply_input = true;
  // Answer reports with `HostReport`s.
  bool answer_reports = true;
  uint8_t host_state = 1;
};

// An incoming file the host received completely.
struct HostReceivedFile {
  std::string name;
  uint8_t kind = 0;
  Bytes bytes;
};

class HostStream {
 public:
  HostStream(HostHandshake& handshake, StreamOptions options, FrameSource source);
  ~HostStream();
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  // One datagram from the client at host time `now_ns`; returns what the host sends back, in order.
  std::vector<Bytes> receive(std::span<const uint8_t> datagram, uint64_t now_ns);
  // The host's timers (file transfers, clipboard resends); returns what goes out.
  std::vector<Bytes> tick(uint64_t now_ns);

  // The fragments of the next frame (nothing before the client's first `StreamSetup`).
  std::vector<Bytes> next_frame(uint64_t now_ns);
  // A frame's fragments straight from the cutter, unsealed (for tests that drop some on purpose).
  const std::vector<proto::VideoFragment>* frame_fragments(uint32_t frame_id) const;
  // The fragments of the last frame sent, in the order `next_frame` gave them.
  const std::vector<proto::VideoFragment>& last_frame() const { return last_frame_; }

  // Host-initiated messages, sealed.
  Bytes message(const proto::ControlMessage& message);
  Bytes opus(Bytes packet);
  Bytes cursor_update(uint32_t cursor_id, uint16_t x, uint16_t y, bool visible, bool with_sequence = true);
  void set_cursor_image(uint32_t cursor_id, Bytes png, uint16_t hotspot_x, uint16_t hotspot_y);
  std::vector<Bytes> cursor_chunks(uint32_t cursor_id);
  std::vector<Bytes> clipboard_text(std::string_view text, uint64_t now_ns);
  std::vector<Bytes> send_file(std::string name, Bytes bytes, uint8_t kind, uint64_t now_ns);
  Bytes goodbye() { return message(proto::kGoodbye); }

  // What the host saw.
  bool streaming() const { return setup_.has_value(); }
  const std::optional<proto::StreamSetup>& setup() const { return setup_; }
  int setups() const { return setups_; }
  int configs_sent() const { return configs_sent_; }
  const std::vector<proto::ReceiverReport>& reports() const { return reports_; }
  const std::vector<proto::Nack>& nacks() const { return nacks_; }
  // Input events applied, in order, with their ids.
  const std::vector<std::pair<uint32_t, proto::WireInputEvent>>& applied_input() const { return applied_; }
  std::optional<uint32_t> input_applied() const { return input_applied_; }
  int input_batches() const { return input_batches_; }
  const std::vector<uint32_t>& frame_acks() const { return frame_acks_; }
  const std::vector<uint32_t>& keyframes_sent() const { return keyframes_sent_; }
  uint32_t frames_sent() const { return frames_sent_; }
  uint64_t fragments_resent() const { return fragments_resent_; }
  const std::vector<std::string>& clipboard_received() const { return clipboard_received_; }
  const std::vector<HostReceivedFile>& files_received() const { return files_received_; }
  const std::vector<transfer::TransferEvent>& transfer_events() const { return transfer_events_; }
  std::optional<bool> audio() const { return audio_; }
  std::optional<bool> privacy() const { return privacy_; }
  std::optional<uint32_t> chosen_display() const { return chosen_display_; }
  std::optional<uint8_t> tracking() const { return tracking_; }
  int fit_requests() const { return fit_requests_; }
  const std::vector<uint32_t>& cursor_requests() const { return cursor_requests_; }
  bool goodbye_received() const { return goodbye_received_; }
  // Every message type the client sent, in order (the type byte).
  const std::vector<uint8_t>& received_types() const { return received_types_; }
  uint64_t host_time(uint64_t now_ns) const;

  StreamOptions& options() { return options_; }
  void set_displays(std::vector<proto::DisplayEntry> displays, uint32_t current) {
    displays_ = std::move(displays);
    current_display_ = current;
  }
  void set_front_window(proto::FrontWindowRect rect) { front_window_ = rect; }

 private:
  class MemoryStorage;
  void handle(const proto::ControlMessage& message, uint64_t now_ns, std::vector<Bytes>& out);
  void pump(std::vector<Bytes>& out);

  HostHandshake& handshake_;
  StreamOptions options_;
  FrameSource source_;
  std::size_t seen_messages_ = 0;

  std::optional<proto::StreamSetup> setup_;
  int setups_ = 0;
  int configs_sent_ = 0;
  bool keyframe_wanted_ = true;
  uint32_t next_frame_id_ = 0;
  uint32_t frames_sent_ = 0;
  std::map<uint32_t, std::vector<proto::VideoFragment>> history_;
  std::deque<uint32_t> history_order_;
  std::vector<proto::VideoFragment> last_frame_;
  uint64_t fragments_resent_ = 0;
  std::vector<uint32_t> keyframes_sent_;

  std::vector<proto::ReceiverReport> reports_;
  std::vector<proto::Nack> nacks_;
  std::vector<std::pair<uint32_t, proto::WireInputEvent>> applied_;
  std::optional<uint32_t> input_applied_;
  int input_batches_ = 0;
  std::vector<uint32_t> frame_acks_;
  std::optional<bool> audio_;
  std::optional<bool> privacy_;
  std::optional<uint32_t> chosen_display_;
  std::optional<uint8_t> tracking_;
  int fit_requests_ = 0;
  std::vector<uint32_t> cursor_requests_;
  bool goodbye_received_ = false;
  std::vector<uint8_t> received_types_;

  uint32_t opus_sequence_ = 0;
  uint32_t cursor_sequence_ = 0;
  struct CursorPicture {
    Bytes png;
    uint16_t hotspot_x = 0;
    uint16_t hotspot_y = 0;
  };
  std::map<uint32_t, CursorPicture> cursors_;
  std::vector<proto::DisplayEntry> displays_;
  uint32_t current_display_ = 0;
  proto::FrontWindowRect front_window_{0, 10, 20, 300, 200};

  transfer::ClipboardExchange clipboard_;
  std::vector<std::string> clipboard_received_;
  MemoryStorage* storage_ = nullptr;
  transfer::FileTransfers files_;
  std::vector<HostReceivedFile> files_received_;
  std::vector<transfer::TransferEvent> transfer_events_;
};

}  // namespace vt::selka_host
