#pragma once
// `SessionEvent`: what a host session reports to its owner. 27 kinds, in this
// order (the index is the kind's number):
//
//    0 HostReached      9 AudioPacket     18 TransferStarted
//    1 PairingCode     10 CursorState     19 FileReceived
//    2 PairingResult   11 CursorImage     20 FileSent
//    3 HostKey         12 FrontWindow     21 TransferFailed
//    4 StreamStarted   13 Displays        22 Stats
//    5 VideoFrame      14 HostInfo        23 Stalled
//    6 FramesDropped   15 HostState       24 Reconnected
//    7 StreamRestarted 16 ClipboardText   25 ProbeReady
//    8 AudioPcm        17 ClipboardImage  26 Closed
//
// `Closed` is emitted exactly once per session and is its last event.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/tagged.h"
#include "vt/client/receive_store.h"
#include "vt/client/session_config.h"
#include "vt/client/session_error.h"
#include "vt/client/video_frame.h"
#include "vt/net/socket_address.h"
#include "vt/proto/messages.h"
#include "vt/proto/wire.h"
#include "vt/transfer/types.h"

namespace vt::client {

struct SessionEvent : base::Tagged<SessionEvent> {
  // A connection reached a host; `known_key` is true when no key is pinned or
  // the host's static key is the pinned one.
  struct HostReached {
    net::SocketAddress peer;
    bool known_key = false;
    friend bool operator==(const HostReached&, const HostReached&) = default;
  };
  // The six-digit code, "ddd ddd", to compare with the host's screen.
  struct PairingCode {
    std::string code;
    friend bool operator==(const PairingCode&, const PairingCode&) = default;
  };
  struct PairingResult {
    bool allowed = false;
    friend bool operator==(const PairingResult&, const PairingResult&) = default;
  };
  // The host's static key, once per connection, when established and proven.
  struct HostKey {
    proto::Key32 key{};
    friend bool operator==(const HostKey&, const HostKey&) = default;
  };
  // The host's `StreamConfig`.
  struct StreamStarted {
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t chroma = 0;
    uint32_t kbps = 0;
    std::optional<proto::FormatOption> format;  // none when the host named no format
    friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
  };
  struct VideoFrame {
    ::vt::client::VideoFrame frame;
  };
  // Frames given up since the previous such event.
  struct FramesDropped {
    uint32_t count = 0;
    friend bool operator==(const FramesDropped&, const FramesDropped&) = default;
  };
  struct StreamRestarted {
    StreamParams params;
    friend bool operator==(const StreamRestarted&, const StreamRestarted&) = default;
  };
  // Decoded audio: interleaved stereo floats at 48 kHz (at most 11520 values).
  struct AudioPcm {
    std::vector<float> samples;
    uint32_t sequence = 0;
    friend bool operator==(const AudioPcm&, const AudioPcm&) = default;
  };
  // An Opus packet passed on undecoded (when the session does not decode audio).
  struct AudioPacket {
    proto::Bytes data;
    uint32_t sequence = 0;
    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
  };
  struct CursorState {
    std::optional<uint32_t> input_applied;
    uint32_t cursor_id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool visible = false;
    bool behind_pointer = false;  // the user moved the pointer after the position reported
    friend bool operator==(const CursorState&, const CursorState&) = default;
  };
  struct CursorImage {
    uint32_t cursor_id = 0;
    uint16_t hotspot_x = 0;
    uint16_t hotspot_y = 0;
    proto::Bytes png;
    friend bool operator==(const CursorImage&, const CursorImage&) = default;
  };
  struct FrontWindow {
    bool valid = false;  // width and height both non-zero
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t extra = 0;
    friend bool operator==(const FrontWindow&, const FrontWindow&) = default;
  };
  struct Displays {
    std::vector<proto::DisplayEntry> displays;
    uint32_t current_id = 0;
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  // The host's `HostDetails`.
  struct HostInfo {
    std::vector<proto::MacAddress> mac_addresses;
    uint8_t flags = 0;  // bit 2: clipboard markers accepted
    std::optional<proto::HostDetailsOptions> options;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
  };
  struct HostState {
    uint8_t state = 0;
    friend bool operator==(const HostState&, const HostState&) = default;
  };
  struct ClipboardText {
    std::string text;
    friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
  };
  struct ClipboardImage {
    proto::Bytes png;
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
  };
  // A transfer began (0 bytes done) or advanced.
  struct TransferStarted {
    std::string name;
    uint64_t done = 0;
    uint64_t size = 0;
    uint32_t transfer_id = 0;
    uint8_t kind = 0;
    bool incoming = false;
    friend bool operator==(const TransferStarted&, const TransferStarted&) = default;
  };
  struct FileReceived {
    std::string name;
    ReceivedData stored;  // the final path, or the bytes kept in memory
    uint32_t transfer_id = 0;
  };
  struct FileSent {
    std::string name;
    uint32_t transfer_id = 0;
    friend bool operator==(const FileSent&, const FileSent&) = default;
  };
  struct TransferFailed {
    std::string name;
    transfer::TransferError error;
    std::optional<uint32_t> transfer_id;  // none when no id had been given yet
    bool incoming = false;
    friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
  };
  // Once a second while established.
  struct Stats {
    std::optional<double> latency_ms;
    std::optional<double> rtt_ms;
    double fps = 0;
    double mbps = 0;
    uint32_t frames_dropped = 0;
    uint32_t host_kbps = 0;
    uint32_t fragments_rebuilt = 0;
    uint32_t fragments_requested = 0;
    // Since the session started: datagrams dropped because the session thread fell
    // behind, and video frames skipped because decoding fell behind.
    uint64_t datagrams_dropped = 0;
    uint64_t video_frames_skipped = 0;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  // No datagram for more than 1.2 s on the established connection.
  struct Stalled {
    friend bool operator==(const Stalled&, const Stalled&) = default;
  };
  // A retry cycle made a connection to this host address current.
  struct Reconnected {
    net::SocketAddress peer;
    friend bool operator==(const Reconnected&, const Reconnected&) = default;
  };
  // A probe-mode connection finished its handshake.
  struct ProbeReady {
    friend bool operator==(const ProbeReady&, const ProbeReady&) = default;
  };
  struct Closed {
    SessionError error;
    friend bool operator==(const Closed&, const Closed&) = default;
  };

  using Value = std::variant<HostReached, PairingCode, PairingResult, HostKey, StreamStarted, VideoFrame,
                             FramesDropped, StreamRestarted, AudioPcm, AudioPacket, CursorState, CursorImage,
                             FrontWindow, Displays, HostInfo, HostState, ClipboardText, ClipboardImage,
                             TransferStarted, FileReceived, FileSent, TransferFailed, Stats, Stalled, Reconnected,
                             ProbeReady, Closed>;
  static_assert(std::variant_size_v<Value> == 27);

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, SessionEvent> && std::constructible_from<Value, T &&>)
  SessionEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: each kind converts implicitly


  Value value;
};

// A short English name of the event's kind ("HostReached", ...), for logs and test messages.
const char* session_event_name(const SessionEvent& event);

// The platform code a host reported in its details; none while no details (or
// no options in them) have arrived.
std::optional<uint8_t> reported_platform(const std::optional<SessionEvent::HostInfo>& details);

}  // namespace vt::client
