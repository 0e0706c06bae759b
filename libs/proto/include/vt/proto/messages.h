#pragma once
// Selka control messages: everything that travels sealed after the handshake.
//
// The plaintext of every `Sealed` packet is one encoded `ControlMessage`: the
// envelope "SE" 0x02 <type> followed by the message's fields, big-endian, with
// no padding and no length of its own. The type byte is the variant's index
// in `ControlMessage` plus one (1..30):
//
//    1 VideoFragment   (media.h)     16 EnablePrivacy
//    2 StreamSetup                   17 FileOffer        (content_messages.h)
//    3 StreamConfig                  18 FileChunk        (content_messages.h)
//    4 ReceiverReport                19 FileAck          (content_messages.h)
//    5 HostReport                    20 FileCancel       (content_messages.h)
//    6 Goodbye                       21 CursorUpdate     (content_messages.h)
//    7 InputBatch      (input.h)     22 CursorChunk      (content_messages.h)
//    8 PairingAnswer                 23 CursorRequest    (content_messages.h)
//    9 ClipboardChunk  (content_…)   24 Nack
//   10 ClipboardAck    (content_…)   25 Ping
//   11 DisplayList                   26 Type26 (never sent, dropped)
//   12 ChooseDisplay                 27 TrackFrontWindow (content_messages.h)
//   13 OpusPacket                    28 FrontWindowRect  (content_messages.h)
//   14 EnableAudio                   29 FrontWindowFit   (content_messages.h)
//   15 HostDetails                   30 FrameAck
//
// Rules every layout follows:
// - Booleans are written 0 or 1 and read as true when not 0.
// - Texts are UTF-8; encoders cut them at their byte limit wherever it falls,
//   decoders turn invalid sequences into U+FFFD and never reject a text.
// - Lists with a count are written with the count cut to the list's limit.
//   Decoders enforce only the limits named as rejection rules (Nack: 500).
// - Decoding is all-or-nothing: a required field cut short or a broken list
//   entry makes the message absent. Optional trailing fields are each read in
//   turn when enough bytes remain at that point; bytes after the last field
//   are ignored.
//
// Option lists (`StreamSetup`, `StreamConfig`, `HostDetails` end with one):
// entries of uint8 tag, uint8 length, value, to the end of the message. With
// fewer than 2 bytes, or a first entry running past the end, there is no
// option list at all (absent). Otherwise entries are read until one runs past
// the end (it and the rest are ignored). Only the first entry of a tag counts,
// even when its value is too short to use; unknown tags are skipped; value
// bytes beyond what a tag uses are ignored. Encoders write the present options
// in ascending tag order, and nothing for an option set without any.
//
// Pure code: no state, any thread. Decoders never throw.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vt/proto/content_messages.h"
#include "vt/proto/input.h"
#include "vt/proto/media.h"
#include "vt/proto/wire.h"

namespace vt::proto {

// ---- Limits ----------------------------------------------------------------

// Displays written into one `DisplayList` (the host never has more); the
// decoder takes up to 255, the width of the count byte.
inline constexpr std::size_t kDisplayListLimit = 16;
// Display names are written as at most 48 bytes; decoders take up to 255.
inline constexpr std::size_t kDisplayNameLimit = 48;
// MAC addresses written into one `HostDetails`; the decoder has no limit of its own.
inline constexpr std::size_t kMacAddressLimit = 4;
// Fragment indices in one `Nack`; a larger count is refused on receipt (a
// storm of retransmission requests is a known attack on hosts).
inline constexpr std::size_t kNackIndexLimit = 500;
// Formats offered in one `StreamSetup` (the option length is one byte).
inline constexpr std::size_t kFormatListLimit = 255;

// ---- Option lists ----------------------------------------------------------

// One byte naming a stream format. 1, 2 and 3 are defined; any other byte
// stands for itself and is written back the same. The viewer offers 1 alone,
// or 2 then 1 when 4:4:4 is allowed.
enum class FormatOption : uint8_t { Format420 = 1, Format444 = 2, Format3 = 3 };

// The largest picture (and rate) the viewer decodes.
struct DecodeLimit {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t fps = 0;  // 0 = no rate limit
  friend bool operator==(const DecodeLimit&, const DecodeLimit&) = default;
};

// Option tags of `StreamSetup`.
inline constexpr uint8_t kSetupTagFormats = 1;
inline constexpr uint8_t kSetupTagDecodeLimit = 2;
inline constexpr uint8_t kSetupTagQuality = 3;

struct StreamSetupOptions {
  // Tag 1: the viewer's formats in preference order. A value of length 0
  // decodes as absent; an empty list is not written; at most 255 are written.
  std::optional<std::vector<FormatOption>> formats;
  // Tag 2, 5 bytes: used only when the value has at least 5 bytes.
  std::optional<DecodeLimit> decode_limit;
  // Tag 3, 1 byte: 1..5 are the five quality presets; any other byte stands for itself.
  std::optional<uint8_t> quality;
  friend bool operator==(const StreamSetupOptions&, const StreamSetupOptions&) = default;
};

// Option tag of `StreamConfig`: the format the host chose.
inline constexpr uint8_t kConfigTagFormat = 1;

struct StreamConfigOptions {
  std::optional<FormatOption> format;
  friend bool operator==(const StreamConfigOptions&, const StreamConfigOptions&) = default;
};

// Option tags of `HostDetails`.
inline constexpr uint8_t kDetailsTagPlatform = 3;
inline constexpr uint8_t kDetailsTagFeatures = 4;
// Platform codes (1..5 are defined; others stand for themselves).
inline constexpr uint8_t kPlatformMac = 2;
inline constexpr uint8_t kPlatformWindows = 4;

struct HostDetailsOptions {
  std::optional<uint8_t> platform;   // tag 3, first byte
  std::optional<uint16_t> features;  // tag 4: the host's feature bits, carried to the application unchanged
  friend bool operator==(const HostDetailsOptions&, const HostDetailsOptions&) = default;
};

// Append an option set (nothing when no option is present).
void encode_stream_setup_options(WireWriter& out, const StreamSetupOptions& options);
void encode_stream_config_options(WireWriter& out, const StreamConfigOptions& options);
void encode_host_details_options(WireWriter& out, const HostDetailsOptions& options);

// Read an option set from the rest of the message; absent when there is no
// option list at all (see the rules above).
std::optional<StreamSetupOptions> decode_stream_setup_options(WireReader& r);
std::optional<StreamConfigOptions> decode_stream_config_options(WireReader& r);
std::optional<HostDetailsOptions> decode_host_details_options(WireReader& r);

// The value bytes of `StreamSetup` tag 1 as formats.
std::vector<FormatOption> decode_format_list(std::span<const uint8_t> value);

// ---- Stream and session messages -------------------------------------------

// `StreamSetup` flag bits.
struct StreamFlags {
  bool chroma444 = false;      // bit 0: 4:4:4 allowed
  bool remote_cursor = false;  // bit 1: the host sends the cursor separately
  bool stream_flag_2 = false;  // bit 2
  bool stream_flag_3 = false;  // bit 3
  bool stream_flag_4 = false;  // bit 4
  friend bool operator==(const StreamFlags&, const StreamFlags&) = default;
};

// Type 2, to the host: 21 bytes, then the options when present.
struct StreamSetup {
  uint64_t client_time_ns = 0;  // the viewer's session time
  uint16_t viewport_width = 0;  // 0 until known
  uint16_t viewport_height = 0;
  StreamFlags flags;
  uint32_t max_kbps = 60000;
  std::optional<StreamSetupOptions> options;  // absent: nothing written after the fixed part
  friend bool operator==(const StreamSetup&, const StreamSetup&) = default;
};

// `StreamConfig` chroma byte; any other value makes the message absent.
inline constexpr uint8_t kStreamChroma420 = 0;
inline constexpr uint8_t kStreamChroma444 = 3;

// Type 3, to the viewer: 13 bytes, then options.
struct StreamConfig {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t chroma = kStreamChroma420;  // kStreamChroma420 or kStreamChroma444
  uint32_t kbps = 0;
  std::optional<StreamConfigOptions> options;  // absent or without format: the host named none
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Type 4, to the host: 29 bytes required, 50 when complete. The optional tail
// is written nested: `bytes_received` only after `jitter_ms`, `rtt_ms` and
// `no_keyframe_yet` only after `bytes_received`.
struct ReceiverReport {
  uint64_t client_time_ns = 0;  // echoed by the host in `HostReport`
  uint32_t reserved = 0;        // always written 0; carried as received
  uint32_t frames_completed = 0;
  uint32_t frames_dropped = 0;
  bool keyframe_request = false;
  uint32_t receive_kbps = 0;
  uint32_t fragments_expected = 0;  // 0 when missing
  uint32_t fragments_lost = 0;      // 0 when missing
  std::optional<uint16_t> jitter_ms;
  std::optional<uint64_t> bytes_received;
  std::optional<uint16_t> rtt_ms;
  bool no_keyframe_yet = false;  // travels with `rtt_ms`; read from its lowest bit
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

// Type 5, to the viewer: 25 bytes required, 30 when complete.
struct HostReport {
  uint64_t echo_ns = 0;       // `client_time_ns` of the last ReceiverReport the host got
  uint64_t host_time_ns = 0;  // the host clock
  uint32_t kbps = 0;
  uint8_t reserved = 0;
  uint32_t input_applied = 0;  // newest input id the host received; 0 = none or missing
  // The host's state byte, 0 (off) when missing. Kept whole rather than
  // reduced to a boolean: the session reports the byte itself when it changes.
  uint8_t host_state = 0;
  bool host_state_on() const { return host_state != 0; }
  friend bool operator==(const HostReport&, const HostReport&) = default;
};

// Type 6, both directions: the session ends.
struct Goodbye {
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// Type 8, to the viewer: the host user's answer while pairing.
struct PairingAnswer {
  bool allowed = false;
  friend bool operator==(const PairingAnswer&, const PairingAnswer&) = default;
};

struct DisplayEntry {
  uint32_t id = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::string name;  // written cut to `kDisplayNameLimit` bytes
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// The two pseudo-displays a host lists only when its feature bits offer
// special displays; the viewer resizes the remote before choosing one.
inline constexpr uint32_t kSpecialDisplayA = 0xFFFFFF01;
inline constexpr uint32_t kSpecialDisplayB = 0xFFFFFF02;
inline constexpr bool is_special_display(uint32_t id) { return id == kSpecialDisplayA || id == kSpecialDisplayB; }

// Type 11, to the viewer.
struct DisplayList {
  uint32_t current_id = 0;  // the display being streamed
  std::vector<DisplayEntry> entries;  // written cut to `kDisplayListLimit`
  friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

// Type 12, to the host.
struct ChooseDisplay {
  uint32_t display_id = 0;
  friend bool operator==(const ChooseDisplay&, const ChooseDisplay&) = default;
};

// Type 13, to the viewer: one Opus packet (48 kHz, stereo).
struct OpusPacket {
  uint32_t sequence = 0;
  Bytes data;
  friend bool operator==(const OpusPacket&, const OpusPacket&) = default;
};

// Type 14, to the host: sound on or off.
struct EnableAudio {
  bool on = false;
  friend bool operator==(const EnableAudio&, const EnableAudio&) = default;
};

using MacAddress = std::array<uint8_t, 6>;

// `HostDetails` flag bits (bits 3 to 7 are written 0 and ignored).
inline constexpr uint8_t kHostFlagBit0 = 0x01;
inline constexpr uint8_t kHostFlagBit1 = 0x02;
inline constexpr uint8_t kHostFlagClipboardMarker = 0x04;  // the host accepts clipboard markers
inline constexpr uint8_t kHostFlagMask = 0x07;

// Type 15, to the viewer.
struct HostDetails {
  std::vector<MacAddress> mac_addresses;  // written cut to `kMacAddressLimit`
  uint8_t flags = 0;  // only bits 0..2 (kHostFlagMask) are kept
  std::optional<HostDetailsOptions> options;
  bool supports_clipboard_marker() const { return (flags & kHostFlagClipboardMarker) != 0; }
  friend bool operator==(const HostDetails&, const HostDetails&) = default;
};

// Type 16, to the host: privacy mode on or off.
struct EnablePrivacy {
  bool on = false;
  friend bool operator==(const EnablePrivacy&, const EnablePrivacy&) = default;
};

// Type 24, to the host: asks again for data fragments of a frame, or for the
// whole frame when `fragments` is empty. A count above 500 is refused.
struct Nack {
  uint32_t frame_id = 0;
  std::vector<uint16_t> fragments;  // written cut to `kNackIndexLimit`
  friend bool operator==(const Nack&, const Nack&) = default;
};

// Type 25, to the host (sent only by the host probe).
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Type 26: no fields; never sent, dropped on receipt.
struct Type26 {
  friend bool operator==(const Type26&, const Type26&) = default;
};

// Type 30, to the host: a presented frame that asked for an acknowledgement.
struct FrameAck {
  uint32_t frame_id = 0;
  friend bool operator==(const FrameAck&, const FrameAck&) = default;
};

// ---- The union -------------------------------------------------------------

using ControlMessage =
    std::variant<VideoFragment, StreamSetup, StreamConfig, ReceiverReport, HostReport, Goodbye, InputBatch,
                 PairingAnswer, ClipboardChunk, ClipboardAck, DisplayList, ChooseDisplay, OpusPacket, EnableAudio,
                 HostDetails, EnablePrivacy, FileOffer, FileChunk, FileAck, FileCancel, CursorUpdate, CursorChunk,
                 CursorRequest, Nack, Ping, Type26, TrackFrontWindow, FrontWindowRect, FrontWindowFit, FrameAck>;
static_assert(std::variant_size_v<ControlMessage> == 30);

// The ready-made messages without variable content.
inline constexpr Goodbye kGoodbye{};
inline constexpr Ping kPing{};
inline constexpr FrontWindowFit kFrontWindowFit{};
inline constexpr TrackFrontWindow kTrackFrontWindowOff{0};

// The wire type byte of a message (its variant index plus one).
constexpr uint8_t message_type(const ControlMessage& m) { return static_cast<uint8_t>(m.index() + 1); }

// The plaintext of `m`: envelope and fields. Counts and texts over their
// limits are cut first, so encoding never fails.
Bytes encode_message(const ControlMessage& m);
// The same into `out` (replacing its bytes, keeping its storage), for a
// sender that encodes message after message into one buffer.
void encode_message_into(const ControlMessage& m, Bytes& out);

// The message in `plaintext`, or absent: shorter than 4 bytes, not "SE"
// version 2, a type outside 1..30, or a layout rule broken.
std::optional<ControlMessage> decode_message(std::span<const uint8_t> plaintext);

}  // namespace vt::proto
