// Control messages: stream and session layouts, option lists and the
// encode/decode dispatch over all thirty types.
#include "vt/proto/messages.h"

#include <algorithm>
#include <array>

#include "layouts.h"
#include "vt/base/utf8.h"
#include "vt/proto/envelope.h"

namespace vt::proto {

// ---- Option lists ----------------------------------------------------------

namespace {

// The value of the first entry of each tag, when there is an option list.
struct TlvOptions {
  // Indexed by tag and holding only the first entry of each tag. The spans point into the reader's
  // input, so they must not outlive it.
  std::array<std::optional<std::span<const uint8_t>>, 256> first{};
};

// Reads entries, each a tag byte, a length byte and that many bytes, until fewer than two bytes
// remain or an entry is cut short. Example: {5, 2, a, b, 5, 1, c, 9} keeps tag 5 = {a, b}, skips
// the second tag-5 entry as a duplicate, and drops the lone 9. nullopt means no complete entry. An
// options list holding only unknown tags still yields options that are present but empty.
std::optional<TlvOptions> read_tlv(WireReader& r) {
  TlvOptions entries;
  bool any = false;
  while (r.remaining() >= 2) {
    WireReader at = r;
    // Two bytes remain, so both reads succeed. The entry is committed to r only once its value is
    // there too.
    const uint8_t tag = *at.read_u8();
    const uint8_t len = *at.read_u8();
    auto value = at.take_bytes(len);
    if (!value) break;  // this entry and everything after it are ignored
    r = at;
    any = true;
    if (!entries.first[tag]) entries.first[tag] = *value;
  }
  // Consumes whatever the loop left, so the reader always ends empty after the options.
  r.read_rest();
  if (!any) return std::nullopt;
  return entries;
}

// The length goes out as one byte, so callers must keep values under 256 bytes.
void put_entry(WireWriter& out, uint8_t tag, std::span<const uint8_t> value) {
  out.put_u8(tag).put_u8(static_cast<uint8_t>(value.size())).put_bytes(value);
}

}  // namespace

// Every byte becomes a format, including values the enum does not name.
std::vector<FormatOption> decode_format_list(std::span<const uint8_t> value) {
  std::vector<FormatOption> formats;
  formats.reserve(value.size());
  for (uint8_t b : value) formats.push_back(static_cast<FormatOption>(b));
  return formats;
}

void encode_stream_setup_options(WireWriter& out, const StreamSetupOptions& o) {
  // Entries go out in the order formats, decode limit, quality, each only when present. An empty
  // format list is left out entirely, and a longer one is cut to kFormatListLimit.
  if (o.formats && !o.formats->empty()) {
    const std::size_t n = std::min(o.formats->size(), kFormatListLimit);
    Bytes value(n);
    for (std::size_t i = 0; i < n; ++i) value[i] = static_cast<uint8_t>((*o.formats)[i]);
    put_entry(out, kSetupTagFormats, value);
  }
  if (o.decode_limit) {
    WireWriter v;
    v.put_u16(o.decode_limit->width).put_u16(o.decode_limit->height).put_u8(o.decode_limit->fps);
    // The decode limit value is five bytes: width u16, height u16 and fps u8.
    put_entry(out, kSetupTagDecodeLimit, v.bytes());
  }
  if (o.quality) put_entry(out, kSetupTagQuality, std::array<uint8_t, 1>{*o.quality});
}

// An entry too short for its field is ignored rather than rejecting the message. A decode limit
// longer than five bytes uses its first five.
std::optional<StreamSetupOptions> decode_stream_setup_options(WireReader& r) {
  auto tlv = read_tlv(r);
  if (!tlv) return std::nullopt;
  StreamSetupOptions o;
  if (auto v = tlv->first[kSetupTagFormats]; v && !v->empty()) o.formats = decode_format_list(*v);
  if (auto v = tlv->first[kSetupTagDecodeLimit]; v && v->size() >= 5) {
    WireReader d(*v);
    // Braced initialization evaluates left to right, so width, height and fps come off in wire
    // order. The size check above guarantees each read succeeds.
    o.decode_limit = DecodeLimit{*d.read_u16(), *d.read_u16(), *d.read_u8()};
  }
  if (auto v = tlv->first[kSetupTagQuality]; v && !v->empty()) o.quality = (*v)[0];
  return o;
}

void encode_stream_config_options(WireWriter& out, const StreamConfigOptions& o) {
  if (o.format) put_entry(out, kConfigTagFormat, std::array<uint8_t, 1>{static_cast<uint8_t>(*o.format)});
}

std::optional<StreamConfigOptions> decode_stream_config_options(WireReader& r) {
  auto tlv = read_tlv(r);
  if (!tlv) return std::nullopt;
  StreamConfigOptions o;
  if (auto v = tlv->first[kConfigTagFormat]; v && !v->empty()) o.format = static_cast<FormatOption>((*v)[0]);
  return o;
}

void encode_host_details_options(WireWriter& out, const HostDetailsOptions& o) {
  if (o.platform) put_entry(out, kDetailsTagPlatform, std::array<uint8_t, 1>{*o.platform});
  if (o.features) {
    // Features go out as two bytes, high byte first.
    put_entry(out, kDetailsTagFeatures,
              std::array<uint8_t, 2>{static_cast<uint8_t>(*o.features >> 8), static_cast<uint8_t>(*o.features)});
  }
}

std::optional<HostDetailsOptions> decode_host_details_options(WireReader& r) {
  auto tlv = read_tlv(r);
  if (!tlv) return std::nullopt;
  HostDetailsOptions o;
  if (auto v = tlv->first[kDetailsTagPlatform]; v && !v->empty()) o.platform = (*v)[0];
  // Features need two bytes, so a one-byte entry leaves them absent.
  if (auto v = tlv->first[kDetailsTagFeatures]; v && v->size() >= 2) o.features = WireReader(*v).read_u16();
  return o;
}

// ---- Stream and session layouts --------------------------------------------

namespace detail {

namespace {

Bytes copy(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

uint8_t stream_flags_byte(const StreamFlags& f) {
  // The five booleans map to bits 0 to 4. stream_flags reverses this and ignores bits 5 to 7, so a
  // received byte with those bits set re-encodes without them.
  return static_cast<uint8_t>((f.chroma444 ? 0x01 : 0) | (f.remote_cursor ? 0x02 : 0) | (f.stream_flag_2 ? 0x04 : 0) |
                              (f.stream_flag_3 ? 0x08 : 0) | (f.stream_flag_4 ? 0x10 : 0));
}

StreamFlags stream_flags(uint8_t b) {
  return StreamFlags{(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0, (b & 0x08) != 0, (b & 0x10) != 0};
}

// A message without fields.
template <class T>
struct EmptyLayout {
  static void write(WireWriter&, const T&) {}
  // Takes no bytes, so any bytes after the envelope are accepted and lost on re-encoding.
  static std::optional<T> read(WireReader&) { return T{}; }
};

// A message of one uint32 field.
template <class T, uint32_t T::*Field>
struct U32Layout {
  static void write(WireWriter& out, const T& m) { out.put_u32(m.*Field); }
  static std::optional<T> read(WireReader& r) {
    auto v = r.read_u32();
    if (!v) return std::nullopt;
    T m{};
    m.*Field = *v;
    return m;
  }
};

// A message of one boolean byte.
template <class T, bool T::*Field>
struct BoolLayout {
  static void write(WireWriter& out, const T& m) { out.put_u8(m.*Field ? 1 : 0); }
  static std::optional<T> read(WireReader& r) {
    auto v = r.read_u8();
    if (!v) return std::nullopt;
    T m{};
    // Any non-zero byte reads as true and re-encodes as 1.
    m.*Field = *v != 0;
    return m;
  }
};

}  // namespace

template <>
struct Layout<VideoFragment> {
  static void write(WireWriter& out, const VideoFragment& m) { encode_video_fragment(out, m); }
  static std::optional<VideoFragment> read(WireReader& r) { return decode_video_fragment(r); }
};

template <>
struct Layout<StreamSetup> {
  static void write(WireWriter& out, const StreamSetup& m) {
    // The fixed part is 17 bytes: time u64, viewport width and height u16, flags byte and max kbps
    // u32. Options follow only when present.
    out.put_u64(m.client_time_ns).put_u16(m.viewport_width).put_u16(m.viewport_height);
    out.put_u8(stream_flags_byte(m.flags)).put_u32(m.max_kbps);
    if (m.options) encode_stream_setup_options(out, *m.options);
  }
  static std::optional<StreamSetup> read(WireReader& r) {
    auto time = r.read_u64();
    auto w = r.read_u16();
    auto h = r.read_u16();
    auto flags = r.read_u8();
    auto kbps = r.read_u32();
    if (!time || !w || !h || !flags || !kbps) return std::nullopt;
    // Options come back nullopt when no complete entry follows the fixed part, and that never
    // fails the message.
    return StreamSetup{*time, *w, *h, stream_flags(*flags), *kbps, decode_stream_setup_options(r)};
  }
};

template <>
struct Layout<StreamConfig> {
  static void write(WireWriter& out, const StreamConfig& m) {
    out.put_u16(m.width).put_u16(m.height).put_u8(m.chroma).put_u32(m.kbps);
    if (m.options) encode_stream_config_options(out, *m.options);
  }
  static std::optional<StreamConfig> read(WireReader& r) {
    auto w = r.read_u16();
    auto h = r.read_u16();
    auto chroma = r.read_u8();
    auto kbps = r.read_u32();
    if (!w || !h || !chroma || !kbps) return std::nullopt;
    // Chroma must be one of the two known values; anything else rejects the whole message.
    if (*chroma != kStreamChroma420 && *chroma != kStreamChroma444) return std::nullopt;
    return StreamConfig{*w, *h, *chroma, *kbps, decode_stream_config_options(r)};
  }
};

template <>
struct Layout<ReceiverReport> {
  static void write(WireWriter& out, const ReceiverReport& m) {
    // The reserved slot is always written as zero, while read keeps the received value. After
    // that, fragments expected and lost always go out, but jitter, bytes received and rtt each go
    // out only when every earlier one is present too.
    out.put_u64(m.client_time_ns).put_u32(0).put_u32(m.frames_completed).put_u32(m.frames_dropped);  // reserved: 0
    out.put_u8(m.keyframe_request ? 1 : 0).put_u32(m.receive_kbps);
    out.put_u32(m.fragments_expected).put_u32(m.fragments_lost);
    if (!m.jitter_ms) return;
    out.put_u16(*m.jitter_ms);
    if (!m.bytes_received) return;
    out.put_u64(*m.bytes_received);
    if (!m.rtt_ms) return;
    out.put_u16(*m.rtt_ms).put_u8(m.no_keyframe_yet ? 1 : 0);
  }
  static std::optional<ReceiverReport> read(WireReader& r) {
    auto time = r.read_u64();
    auto reserved = r.read_u32();
    auto completed = r.read_u32();
    auto dropped = r.read_u32();
    auto keyframe = r.read_u8();
    auto kbps = r.read_u32();
    // Only the first 8+4+4+4+1+4 = 25 bytes are required.
    if (!time || !reserved || !completed || !dropped || !keyframe || !kbps) return std::nullopt;
    ReceiverReport m;
    m.client_time_ns = *time;
    m.reserved = *reserved;
    m.frames_completed = *completed;
    m.frames_dropped = *dropped;
    m.keyframe_request = *keyframe != 0;
    m.receive_kbps = *kbps;
    // Optional fields, each read when enough bytes remain at its turn.
    m.fragments_expected = r.read_u32().value_or(0);
    m.fragments_lost = r.read_u32().value_or(0);
    m.jitter_ms = r.read_u16();
    m.bytes_received = r.read_u64();
    m.rtt_ms = r.read_u16();
    // Read only when rtt is present. Only bit 0 counts, and a missing byte reads as false.
    if (m.rtt_ms) m.no_keyframe_yet = (r.read_u8().value_or(0) & 1) != 0;
    return m;
  }
};

template <>
struct Layout<HostReport> {
  static void write(WireWriter& out, const HostReport& m) {
    // Always writes all 26 bytes: 8+8+4+1 for the required part, then 4+1 for the trailing fields.
    out.put_u64(m.echo_ns).put_u64(m.host_time_ns).put_u32(m.kbps).put_u8(m.reserved);
    out.put_u32(m.input_applied).put_u8(m.host_state);
  }
  static std::optional<HostReport> read(WireReader& r) {
    auto echo = r.read_u64();
    auto host = r.read_u64();
    auto kbps = r.read_u32();
    auto reserved = r.read_u8();
    if (!echo || !host || !kbps || !reserved) return std::nullopt;
    // The last two fields may be missing and then read as 0, so a 21-byte body is enough.
    const uint32_t input_applied = r.read_u32().value_or(0);
    const uint8_t host_state = r.read_u8().value_or(0);
    return HostReport{*echo, *host, *kbps, *reserved, input_applied, host_state};
  }
};

template <>
struct Layout<Goodbye> : EmptyLayout<Goodbye> {};
template <>
struct Layout<Ping> : EmptyLayout<Ping> {};
template <>
struct Layout<Type26> : EmptyLayout<Type26> {};
template <>
struct Layout<PairingAnswer> : BoolLayout<PairingAnswer, &PairingAnswer::allowed> {};
template <>
struct Layout<EnableAudio> : BoolLayout<EnableAudio, &EnableAudio::on> {};
template <>
struct Layout<EnablePrivacy> : BoolLayout<EnablePrivacy, &EnablePrivacy::on> {};
template <>
struct Layout<ChooseDisplay> : U32Layout<ChooseDisplay, &ChooseDisplay::display_id> {};
template <>
struct Layout<FrameAck> : U32Layout<FrameAck, &FrameAck::frame_id> {};

template <>
struct Layout<DisplayList> {
  static void write(WireWriter& out, const DisplayList& m) {
    // Writes at most kDisplayListLimit entries. Each is id u32, width u16 and height u16, then a
    // one-byte length and the name cut to kDisplayNameLimit bytes.
    const std::size_t n = std::min(m.entries.size(), kDisplayListLimit);
    out.put_u32(m.current_id).put_u8(static_cast<uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const DisplayEntry& d = m.entries[i];
      const std::string_view name = base::cut_bytes(d.name, kDisplayNameLimit);
      out.put_u32(d.id).put_u16(d.width).put_u16(d.height).put_u8(static_cast<uint8_t>(name.size())).put_bytes(name);
    }
  }
  static std::optional<DisplayList> read(WireReader& r) {
    auto current = r.read_u32();
    auto count = r.read_u8();
    if (!current || !count) return std::nullopt;
    DisplayList m{*current, {}};
    m.entries.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
      auto id = r.read_u32();
      auto w = r.read_u16();
      auto h = r.read_u16();
      auto len = r.read_u8();
      if (!id || !w || !h || !len) return std::nullopt;
      auto name = r.take_bytes(*len);
      if (!name) return std::nullopt;
      // Names are decoded lossily, so bad UTF-8 never rejects the list. One short entry rejects
      // the whole list.
      m.entries.push_back(DisplayEntry{*id, *w, *h, base::utf8_lossy(*name)});
    }
    return m;
  }
};

template <>
struct Layout<OpusPacket> {
  // The data runs to the end with no length, so a packet holding only the sequence decodes with
  // empty data.
  static void write(WireWriter& out, const OpusPacket& m) { out.put_u32(m.sequence).put_bytes(m.data); }
  static std::optional<OpusPacket> read(WireReader& r) {
    auto seq = r.read_u32();
    if (!seq) return std::nullopt;
    return OpusPacket{*seq, copy(r.read_rest())};
  }
};

template <>
struct Layout<HostDetails> {
  static void write(WireWriter& out, const HostDetails& m) {
    const std::size_t n = std::min(m.mac_addresses.size(), kMacAddressLimit);
    // The first byte counts MAC bytes, not addresses, at six per address. kMacAddressLimit times 6
    // must therefore fit in a byte.
    out.put_u8(static_cast<uint8_t>(6 * n));
    for (std::size_t i = 0; i < n; ++i) out.put_bytes(m.mac_addresses[i]);
    out.put_u8(m.flags & kHostFlagMask);
    if (m.options) encode_host_details_options(out, *m.options);
  }
  static std::optional<HostDetails> read(WireReader& r) {
    auto count = r.read_u8();
    if (!count) return std::nullopt;
    auto macs = r.take_bytes(*count);
    if (!macs) return std::nullopt;
    auto flags = r.read_u8();
    if (!flags) return std::nullopt;
    HostDetails m;
    // Only whole six-byte groups are taken: a count of 14 gives two addresses and ignores the last
    // two bytes.
    for (std::size_t i = 0; i + 6 <= macs->size(); i += 6) {
      MacAddress a;
      std::copy_n(macs->begin() + static_cast<std::ptrdiff_t>(i), 6, a.begin());
      m.mac_addresses.push_back(a);
    }
    // Masked on both read and write, so bits outside kHostFlagMask never survive.
    m.flags = *flags & kHostFlagMask;
    m.options = decode_host_details_options(r);
    return m;
  }
};

template <>
struct Layout<Nack> {
  static void write(WireWriter& out, const Nack& m) {
    const std::size_t n = std::min(m.fragments.size(), kNackIndexLimit);
    out.put_u32(m.frame_id).put_u16(static_cast<uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) out.put_u16(m.fragments[i]);
  }
  static std::optional<Nack> read(WireReader& r) {
    auto frame = r.read_u32();
    auto count = r.read_u16();
    // Counts above kNackIndexLimit are rejected, matching the cut on the write side.
    if (!frame || !count || *count > kNackIndexLimit) return std::nullopt;
    Nack m{*frame, {}};
    m.fragments.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
      auto idx = r.read_u16();
      if (!idx) return std::nullopt;
      m.fragments.push_back(*idx);
    }
    return m;
  }
};

}  // namespace detail

// ---- Dispatch --------------------------------------------------------------

void encode_message_into(const ControlMessage& m, Bytes& out) {
  // Moves out's storage into the writer and back, so repeated calls can reuse one buffer's
  // allocation. The envelope bytes go first, then the layout of whichever alternative m holds.
  WireWriter w(std::move(out));
  for (uint8_t b : envelope(message_type(m))) w.put_u8(b);
  std::visit([&w](const auto& msg) { detail::Layout<std::decay_t<decltype(msg)>>::write(w, msg); }, m);
  out = w.take();
}

Bytes encode_message(const ControlMessage& m) {
  Bytes out;
  // Only initial capacity; larger messages grow the buffer.
  out.reserve(64);
  encode_message_into(m, out);
  return out;
}

namespace {

// Decodes with alternative I's Layout and constructs by index, so the result holds exactly
// alternative I.
template <std::size_t I>
std::optional<ControlMessage> decode_as(WireReader& r) {
  using T = std::variant_alternative_t<I, ControlMessage>;
  auto m = detail::Layout<T>::read(r);
  if (!m) return std::nullopt;
  return ControlMessage(std::in_place_index<I>, std::move(*m));
}

// Builds one decoder pointer per alternative at compile time, in variant order.
template <std::size_t... I>
constexpr auto make_decoders(std::index_sequence<I...>) {
  return std::array<std::optional<ControlMessage> (*)(WireReader&), sizeof...(I)>{&decode_as<I>...};
}

constexpr auto kDecoders = make_decoders(std::make_index_sequence<std::variant_size_v<ControlMessage>>{});

}  // namespace

// Checks the envelope first, then requires the type byte at offset 3 to be in the control range.
// The decoder at index type - 1 then reads from just after the envelope, so ControlMessage
// alternative n - 1 must be the message of wire type n.
std::optional<ControlMessage> decode_message(std::span<const uint8_t> plaintext) {
  if (!has_envelope(plaintext)) return std::nullopt;
  const uint8_t type = plaintext[3];
  if (type < kFirstControlType || type > kLastControlType) return std::nullopt;
  WireReader r(plaintext, kEnvelopeSize);
  // Nothing checks here that the layout consumed every byte. Layouts that stop early leave
  // trailing bytes ignored.
  return kDecoders[type - 1](r);
}

}  // namespace vt::proto
