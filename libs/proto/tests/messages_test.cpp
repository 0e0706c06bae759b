// Control messages: round trips of all thirty types, all-or-nothing decoding,
// option lists, optional tails and cut-to-limit encoding.
#include "vt/proto/proto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vt::proto {
namespace {

// Checks encode_message and decode_message on the control messages: each type against its own
// encoding, every truncation and trailing junk, hand-written wire bytes for fixed layouts, and
// per-family rules for option lists, optional tails, length cuts and lenient text. msg builds a
// message from a raw body behind the four-byte envelope of two fixed bytes, version 2 and the
// type. decode_as expects one variant; otherwise it records a failure and returns a default value
// so the test can go on. samples pairs one message of each of the thirty types with the length
// below which it must fail and whether extra bytes are tolerated.
Bytes msg(uint8_t type, std::initializer_list<uint8_t> body = {}) {
  Bytes b{0x53, 0x45, 0x02, type};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Concatenation, used to build test inputs.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class T>
T decode_as(const Bytes& b) {
  auto m = decode_message(b);
  // Byte 3 is the type; inputs shorter than the envelope print -1.
  EXPECT_TRUE(m) << "message of type " << (b.size() > 3 ? int(b[3]) : -1) << " did not decode";
  if (!m || !std::holds_alternative<T>(*m)) {
    ADD_FAILURE() << "wrong variant";
    // A default T keeps the calling test running after the recorded failure.
    return T{};
  }
  return std::get<T>(*m);
}

// Every prefix shorter than required must fail and every longer one must decode. trailing_ignored
// is false where a payload, data or option list takes the rest of the message, so extra bytes
// would become part of it.
struct Sample {
  ControlMessage message;
  std::size_t required;     // bytes without which it does not decode
  bool trailing_ignored;    // bytes appended after it change nothing
};

std::vector<Sample> samples() {
  // One record of each input kind; the pointer record carries two button bits.
  const std::vector<WireInputEvent> events = {
      WireInputEvent::Pointer{10, 20, kButtonPrimary | kButtonSecondary}, WireInputEvent::Scroll{-1, 3},
      WireInputEvent::Key{0xFF0D, true}, WireInputEvent::ScrollPhase{-300, 7, 6},
      WireInputEvent::ClipboardMarker{kMarkerPicture, 0xDEADBEEF}};
  // Required lengths stop before any optional or open-ended part. For VideoFragment, 26 is the
  // 4-byte envelope, the 18-byte header and the reference. For InputBatch, 9 is the envelope, a
  // 32-bit field and the count, followed by records of 6, 5, 6, 6 and 6 bytes. DisplayList entries
  // take 9 bytes plus the name's UTF-8 bytes. For HostDetails, 18 is the envelope, a length byte,
  // two addresses and the flags.
  return {
      {VideoFragment{.payload = {1, 2}, .reference_id = 3, .timestamp = 4, .frame_id = 5, .index = 1, .count = 2,
                     .parity_groups = 1},
       26, false},
      {StreamSetup{1, 1920, 1080, {true, true, true, false, true}, 60000,
                   StreamSetupOptions{std::vector{FormatOption::Format444, FormatOption::Format420},
                                      DecodeLimit{3840, 2160, 60}, 4}},
       21, false},
      {StreamSetup{2, 0, 0, {}, 1, std::nullopt}, 21, false},
      {StreamConfig{1920, 1080, kStreamChroma444, 25000, StreamConfigOptions{FormatOption::Format444}}, 13, false},
      {ReceiverReport{9, 0, 60, 2, true, 12000, 500, 7, 4, 123456789, 35, true}, 29, true},
      {HostReport{1, 2, 3, 4, 5, 1}, 25, true},
      {Goodbye{}, 4, true},
      {InputBatch{0xFFFFFFFE, events}, 9 + 6 + 5 + 6 + 6 + 6, true},
      {PairingAnswer{true}, 5, true},
      {ClipboardChunk{7, 1, 3, {9, 9}}, 12, false},
      {ClipboardAck{7}, 8, true},
      {DisplayList{2, {{1, 2560, 1440, "Built-in"}, {2, 1920, 1080, "Dell U2720Q \xe2\x80\x94 2"}}},
       9 + 9 + 8 + 9 + 17, true},
      {ChooseDisplay{2}, 8, true},
      {OpusPacket{77, {0xFC, 0xFF, 0xFE}}, 8, false},
      {EnableAudio{true}, 5, true},
      {HostDetails{{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, kHostFlagClipboardMarker | kHostFlagBit0,
                   HostDetailsOptions{kPlatformMac, 0x1234}},
       18, false},
      {EnablePrivacy{true}, 5, true},
      {FileOffer{11, TransferKind::ClipboardPicture, 1ull << 40, "Image.png"}, 28, true},
      {FileChunk{11, 3, {1, 2, 3}}, 12, false},
      {FileAck{11, 4, 6, 0x8000000000000001ull}, 24, true},
      {FileCancel{11}, 8, true},
      {CursorUpdate{5, 100, 200, true, CursorApplied{41, 0x80000000}}, 13, true},
      {CursorChunk{5, 3, 4, 1, 2, {0x89, 0x50}}, 14, false},
      {CursorRequest{5}, 8, true},
      {Nack{99, {0, 3, 65535}}, 16, true},
      {Ping{}, 4, true},
      {Type26{}, 4, true},
      {TrackFrontWindow{1}, 5, true},
      {FrontWindowRect{9, 1, 2, 300, 400}, 13, true},
      {FrontWindowFit{}, 4, true},
      {FrameAck{12345}, 8, true},
  };
}

TEST(ControlMessage, EveryTypeRoundTripsAndDecodesAllOrNothing) {
  std::set<std::size_t> types_seen;
  Bytes kept(3000, 0xAB);  // one buffer encoded into message after message, as a sender does
  for (const auto& s : samples()) {
    const Bytes wire = encode_message(s.message);
    encode_message_into(s.message, kept);
    // encode_message_into must replace every byte of the 3000-byte buffer rather than overwrite
    // the front of it.
    EXPECT_EQ(kept, wire) << "type " << message_type(s.message) << ": the kept buffer's old bytes must go";
    const int type = message_type(s.message);
    // The variant index counts distinct types, so the two StreamSetup samples count once.
    types_seen.insert(s.message.index());
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(wire[3], type);
    auto back = decode_message(wire);
    ASSERT_TRUE(back) << "type " << type;
    EXPECT_EQ(*back, s.message) << "type " << type;
    // Re-encoding the decoded value must reproduce the wire bytes exactly.
    EXPECT_EQ(encode_message(*back), wire) << "type " << type;

    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto prefix = decode_message(std::span(wire).first(n));
      // A prefix decodes exactly when it reaches required, so optional tails may be cut off but
      // fixed fields may not.
      EXPECT_EQ(prefix.has_value(), n >= s.required) << "type " << type << " cut to " << n;
    }
    if (s.trailing_ignored) {
      // Nine bytes appended after a complete message must neither make it fail nor change the
      // decoded value.
      auto longer = decode_message(wire + Bytes{0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
      ASSERT_TRUE(longer) << "type " << type;
      EXPECT_EQ(*longer, s.message) << "type " << type;
    }
  }
  // All thirty types must appear among the samples.
  EXPECT_EQ(types_seen.size(), 30u);
}

// The exact bytes of the messages whose layout no other test spells out,
// written by hand from the field tables: a field order or width mistake made
// alike in the encoder and the decoder passes a round trip, but not this.
// Every field has distinct bytes so that a swap shows.
TEST(ControlMessage, WireBytesOfEachLayout) {
  struct Case {
    const char* name;
    ControlMessage message;
    Bytes wire;
  };
  // All multi-byte fields are big-endian, as the byte order of each distinct value shows.
  const Case cases[] = {
      {"ReceiverReport",
       ReceiverReport{.client_time_ns = 0x0102030405060708, .reserved = 0, .frames_completed = 0x11121314,
                      .frames_dropped = 0x21222324, .keyframe_request = true, .receive_kbps = 0x31323334,
                      .fragments_expected = 0x41424344, .fragments_lost = 0x51525354, .jitter_ms = 0x6162,
                      .bytes_received = 0x7172737475767778, .rtt_ms = 0x8182, .no_keyframe_yet = true},
       msg(4, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // client time
               0x00, 0x00, 0x00, 0x00,                          // reserved
               0x11, 0x12, 0x13, 0x14,                          // frames completed
               0x21, 0x22, 0x23, 0x24,                          // frames dropped
               0x01,                                            // keyframe request
               0x31, 0x32, 0x33, 0x34,                          // receive kbit/s
               0x41, 0x42, 0x43, 0x44,                          // fragments expected
               0x51, 0x52, 0x53, 0x54,                          // fragments lost
               0x61, 0x62,                                      // jitter
               0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,  // bytes received
               0x81, 0x82,                                      // round trip
               0x01})},                                         // no keyframe yet
      {"HostReport",
       HostReport{.echo_ns = 0x0102030405060708, .host_time_ns = 0x1112131415161718, .kbps = 0x21222324,
                  .reserved = 0x31, .input_applied = 0x41424344, .host_state = 1},
       msg(5, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // echo
               0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // host time
               0x21, 0x22, 0x23, 0x24,                          // kbit/s
               0x31,                                            // reserved
               0x41, 0x42, 0x43, 0x44,                          // input applied
               0x01})},                                         // host state
      {"ClipboardAck", ClipboardAck{0x01020304}, msg(10, {0x01, 0x02, 0x03, 0x04})},
      {"ChooseDisplay", ChooseDisplay{0x01020304}, msg(12, {0x01, 0x02, 0x03, 0x04})},
      {"OpusPacket", OpusPacket{0x01020304, {0xFC, 0xFF, 0xFE}}, msg(13, {0x01, 0x02, 0x03, 0x04, 0xFC, 0xFF, 0xFE})},
      {"FileChunk", FileChunk{0x01020304, 0x11121314, {0xAA, 0xBB}},
       msg(18, {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0xAA, 0xBB})},
      {"FileAck", FileAck{0x01020304, 0x11121314, 0x21222324, 0x3132333435363738},
       msg(19, {0x01, 0x02, 0x03, 0x04,                           // transfer id
                0x11, 0x12, 0x13, 0x14,                           // contiguous
                0x21, 0x22, 0x23, 0x24,                           // bitmap base
                0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38})},  // bitmap
      {"FileCancel", FileCancel{0x01020304}, msg(20, {0x01, 0x02, 0x03, 0x04})},
      {"CursorRequest", CursorRequest{0x01020304}, msg(23, {0x01, 0x02, 0x03, 0x04})},
      {"FrameAck", FrameAck{0x01020304}, msg(30, {0x01, 0x02, 0x03, 0x04})},
  };
  // Both directions are checked: encoding must produce the hand-written bytes, and those bytes
  // must decode back to the value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_message(c.message), c.wire);
    auto decoded = decode_message(c.wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(ControlMessage, EnvelopeRejections) {
  // Types 0, 31 and 0x30 are unknown, and a three-byte input lacks the type. A changed second byte
  // or version 1 fails the envelope check.
  EXPECT_FALSE(decode_message(msg(0)));
  EXPECT_FALSE(decode_message(msg(31)));
  EXPECT_FALSE(decode_message(msg(0x30)));
  EXPECT_FALSE(decode_message(Bytes{0x53, 0x45, 0x02}));
  EXPECT_FALSE(decode_message(Bytes{0x53, 0x46, 0x02, 6}));
  EXPECT_FALSE(decode_message(Bytes{0x53, 0x45, 0x01, 6}));
  // Types 6 and 26 have empty bodies, so the envelope alone decodes.
  EXPECT_TRUE(decode_message(msg(6)));
  EXPECT_TRUE(decode_message(msg(26)));
  // The constants encode as fixed messages; kTrackFrontWindowOff is type 27 with one zero byte.
  EXPECT_EQ(encode_message(kGoodbye), msg(6));
  EXPECT_EQ(encode_message(kPing), msg(25));
  EXPECT_EQ(encode_message(kFrontWindowFit), msg(29));
  EXPECT_EQ(encode_message(kTrackFrontWindowOff), msg(27, {0}));
}

// StreamSetup with the given option bytes after its fixed part.
std::optional<StreamSetupOptions> setup_options(std::initializer_list<uint8_t> opts) {
  // The fixed body is 17 bytes, 21 with the envelope. Body byte 12 is the flag byte, and the last
  // four bytes hold 60000 as 0x0000EA60.
  Bytes b = msg(2, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0xEA, 0x60});
  b.insert(b.end(), opts.begin(), opts.end());
  // decode_as requires the message itself to decode, so the cases below only change what ends up
  // in options.
  return decode_as<StreamSetup>(b).options;
}

TEST(OptionList, StreamSetupDecodingRules) {
  // Each entry is a tag byte, a length byte and that many value bytes. No option bytes at all, or
  // a cut first entry, leave options unset.
  EXPECT_FALSE(setup_options({}));
  EXPECT_FALSE(setup_options({2}));                 // a lone tag byte
  EXPECT_FALSE(setup_options({2, 5, 1, 2, 3, 4}));  // first entry runs past the end

  auto q = setup_options({3, 1, 4, 3, 1, 2});  // only the first entry of a tag counts
  ASSERT_TRUE(q);
  EXPECT_EQ(q->quality, 4);

  // The second tag 2 entry is a well-formed 5-byte limit, yet it is not used.
  auto short_limit = setup_options({2, 2, 0x10, 0x20, 2, 5, 1, 0, 1, 0, 30});
  ASSERT_TRUE(short_limit);
  EXPECT_FALSE(short_limit->decode_limit);  // the too-short first entry still claims the tag

  // Tag 1 lists formats one byte each, here 2 then 1. Unknown tag 9 with its three bytes is
  // skipped whole.
  auto mixed = setup_options({1, 2, 2, 1, 9, 3, 0xA, 0xB, 0xC, 3, 1, 4});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->formats, (std::vector{FormatOption::Format444, FormatOption::Format420}));
  EXPECT_EQ(mixed->quality, 4);
  EXPECT_FALSE(mixed->decode_limit);

  // A format list of length 0 counts as no formats, and the entries after it still decode.
  auto empty_formats = setup_options({1, 0, 3, 1, 1});
  ASSERT_TRUE(empty_formats);
  EXPECT_FALSE(empty_formats->formats);
  EXPECT_EQ(empty_formats->quality, 1);

  // 0x0F00 = 3840 and 0x0870 = 2160, followed by a 0 byte; the sixth value byte is ignored.
  auto limit = setup_options({2, 6, 0x0F, 0x00, 0x08, 0x70, 0, 0xFF});  // extra value byte ignored
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->decode_limit, (DecodeLimit{3840, 2160, 0}));

  // Unlike a cut first entry, a cut later entry drops only itself and keeps the entries before it.
  auto cut = setup_options({3, 1, 5, 1, 9, 2});  // the second entry runs past the end: ignored
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->quality, 5);
  EXPECT_FALSE(cut->formats);

  // Raw quality bytes and unknown formats stand for themselves.
  for (uint8_t raw : {0, 7, 255}) {
    // Quality and format values survive a round trip as raw bytes, including format values with no
    // named enumerator.
    StreamSetup s{1, 0, 0, {}, 0, StreamSetupOptions{std::vector{static_cast<FormatOption>(raw)}, std::nullopt, raw}};
    auto back = decode_as<StreamSetup>(encode_message(s));
    EXPECT_EQ(back, s);
  }
}

TEST(OptionList, EncodingOrderAndCuts) {
  // Ascending tags; an empty list is not written; the format list is cut to 255.
  StreamSetupOptions o{std::vector<FormatOption>(300, FormatOption::Format420), DecodeLimit{1, 2, 3}, 4};
  WireWriter w;
  encode_stream_setup_options(w, o);
  // 255 formats with tag and length make 257 bytes, the 5-byte limit 7 more and the 1-byte quality
  // 3 more. Tags 2 and 3 therefore start at offsets 257 and 264.
  ASSERT_EQ(w.size(), 2 + 255 + 2 + 5 + 2 + 1u);
  EXPECT_EQ(w.bytes()[0], 1);
  EXPECT_EQ(w.bytes()[1], 255);
  EXPECT_EQ(w.bytes()[257], 2);
  EXPECT_EQ(w.bytes()[264], 3);

  WireWriter none;
  // An empty format list and absent values write nothing, and each of the three option encoders
  // writes nothing for empty options.
  encode_stream_setup_options(none, StreamSetupOptions{std::vector<FormatOption>{}, std::nullopt, std::nullopt});
  encode_host_details_options(none, {});
  encode_stream_config_options(none, {});
  EXPECT_EQ(none.size(), 0u);

  // StreamSetup without options writes the fixed 21 bytes only.
  EXPECT_EQ(encode_message(StreamSetup{}).size(), 21u);

  // Format byte 2 is Format444, 1 is Format420, 3 is Format3, and 9 stays as an unnamed value.
  EXPECT_EQ(decode_format_list(Bytes{2, 1, 3, 9}),
            (std::vector{FormatOption::Format444, FormatOption::Format420, FormatOption::Format3,
                         static_cast<FormatOption>(9)}));
}

TEST(StreamMessages, FlagsAndChroma) {
  // Flag byte 0xE5 decodes to bits 0 and 2 of five flags, and re-encoding writes 0x05 at message
  // offset 16.
  auto s = decode_as<StreamSetup>(msg(2, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xE5, 0, 0, 0, 0}));
  EXPECT_EQ(s.flags, (StreamFlags{true, false, true, false, false}));  // bits 5..7 ignored
  EXPECT_EQ(encode_message(s)[16], 0x05);

  // StreamConfig chroma bytes 1, 2, 4 and 255 are rejected; 3 below and 0 in no_format are
  // accepted.
  for (uint8_t chroma : {1, 2, 4, 255})
    EXPECT_FALSE(decode_message(msg(3, {0x07, 0x80, 0x04, 0x38, chroma, 0, 0, 0, 1}))) << int(chroma);
  // 0x61A8 is 25000. With no bytes after the rate, options stay unset.
  auto c = decode_as<StreamConfig>(msg(3, {0x07, 0x80, 0x04, 0x38, 3, 0, 0, 0x61, 0xA8}));
  EXPECT_EQ(c.chroma, kStreamChroma444);
  EXPECT_EQ(c.kbps, 25000u);
  EXPECT_FALSE(c.options);
  // An entry of tag 1, length 1 and value 0 makes options present but leaves format empty.
  auto no_format = decode_as<StreamConfig>(msg(3, {0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0}));
  ASSERT_TRUE(no_format.options);
  EXPECT_FALSE(no_format.options->format);
}

TEST(StreamMessages, ReceiverReportTails) {
  const ReceiverReport full{9, 0, 60, 2, true, 12000, 500, 7, 4, 123456789, 35, true};
  const Bytes wire = encode_message(full);
  // The full length is 50: 29 fixed bytes, then fragments expected and lost (8), jitter (2), bytes
  // received (8), round trip (2) and the final flag (1).
  ASSERT_EQ(wire.size(), 50u);

  // At 29 bytes, the two fragment counters default to 0 and the later optional fields stay unset.
  auto minimal = decode_as<ReceiverReport>(Bytes(wire.begin(), wire.begin() + 29));
  EXPECT_EQ(minimal.fragments_expected, 0u);
  EXPECT_EQ(minimal.fragments_lost, 0u);
  EXPECT_FALSE(minimal.jitter_ms);
  EXPECT_FALSE(minimal.bytes_received);
  EXPECT_FALSE(minimal.rtt_ms);

  auto no_byte = decode_as<ReceiverReport>(Bytes(wire.begin(), wire.begin() + 49));
  EXPECT_EQ(no_byte.rtt_ms, 35);
  EXPECT_FALSE(no_byte.no_keyframe_yet);  // missing byte reads as false

  Bytes two = wire;
  // Only the lowest bit of the final byte counts: 0x02 reads as false, 0x03 as true.
  two[49] = 0x02;
  EXPECT_FALSE(decode_as<ReceiverReport>(two).no_keyframe_yet);
  two[49] = 0x03;
  EXPECT_TRUE(decode_as<ReceiverReport>(two).no_keyframe_yet);

  ReceiverReport reserved = full;
  reserved.reserved = 0xFFFFFFFF;
  EXPECT_EQ(encode_message(reserved), wire);  // the reserved word is always written 0

  // The tail is nested when encoding.
  ReceiverReport gaps = full;
  gaps.jitter_ms.reset();
  // Each tail field is written only while every earlier one is present. Without jitter 29 + 8 = 37
  // bytes are written, without the byte count 39, and without the round trip 47.
  EXPECT_EQ(encode_message(gaps).size(), 37u);
  gaps = full;
  gaps.bytes_received.reset();
  EXPECT_EQ(encode_message(gaps).size(), 39u);
  gaps = full;
  gaps.rtt_ms.reset();
  EXPECT_EQ(encode_message(gaps).size(), 47u);
}

TEST(StreamMessages, HostReportTail) {
  const Bytes wire = encode_message(HostReport{1, 2, 3, 4, 5, 1});
  // 30 bytes: 25 fixed, then a 32-bit input_applied and a host_state byte.
  ASSERT_EQ(wire.size(), 30u);
  EXPECT_FALSE(decode_message(Bytes(wire.begin(), wire.begin() + 24)));
  auto r = decode_as<HostReport>(Bytes(wire.begin(), wire.begin() + 25));
  // Absent tail fields read as 0; reserved is the fourth constructor argument, 4.
  EXPECT_EQ(r.input_applied, 0u);
  EXPECT_EQ(r.host_state, 0);
  EXPECT_FALSE(r.host_state_on());
  EXPECT_EQ(r.reserved, 4);
  Bytes odd = wire;
  odd[29] = 0x40;
  // host_state keeps the raw byte, and 0x40 also counts as on.
  EXPECT_EQ(decode_as<HostReport>(odd).host_state, 0x40);
  EXPECT_TRUE(decode_as<HostReport>(odd).host_state_on());
}

TEST(SessionMessages, HostDetailsMacsAndFlags) {
  // The length byte counts MAC bytes. 13 gives two whole addresses and the thirteenth byte is
  // skipped; flag byte 0xFF keeps only bits 0 to 2.
  Bytes thirteen = msg(15, {13});
  for (int i = 0; i < 13; ++i) thirteen.push_back(static_cast<uint8_t>(i));
  thirteen.push_back(0xFF);  // flags: only bits 0..2 kept
  auto d = decode_as<HostDetails>(thirteen);
  ASSERT_EQ(d.mac_addresses.size(), 2u);
  EXPECT_EQ(d.mac_addresses[1], (MacAddress{6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(d.flags, 0x07);
  EXPECT_TRUE(d.supports_clipboard_marker());
  EXPECT_FALSE(d.options);

  EXPECT_FALSE(decode_message(msg(15, {6, 1, 2, 3, 4, 5, 6})));  // flags missing
  EXPECT_FALSE(decode_message(msg(15, {12, 1, 2, 3, 4, 5, 6, 7})));  // MAC bytes cut short

  // Six addresses are cut to four, written as 24 bytes, and flags 0xF8 keep none of bits 0 to 2.
  HostDetails six{std::vector<MacAddress>(6, MacAddress{1, 1, 1, 1, 1, 1}), 0xF8, std::nullopt};
  const Bytes wire = encode_message(six);
  EXPECT_EQ(wire[4], 24);
  EXPECT_EQ(wire.size(), 4 + 1 + 24 + 1u);
  EXPECT_EQ(wire.back(), 0);  // bits 3..7 written 0

  // Zero MAC bytes and zero flags come first, then an option list: platform decodes, while the
  // one-byte features entry is dropped.
  auto opts = decode_as<HostDetails>(msg(15, {0, 0, 4, 1, 0xAB, 3, 2, 4, 9}));
  ASSERT_TRUE(opts.options);
  EXPECT_EQ(opts.options->platform, kPlatformWindows);
  EXPECT_FALSE(opts.options->features);  // one byte is too short for the 16-bit value
}

TEST(SessionMessages, DisplayListCutsAndLenientNames) {
  DisplayList many{1, {}};
  // With twenty 60-byte names, the encoder keeps 16 entries and 48 bytes of each name.
  for (uint32_t i = 0; i < 20; ++i) many.entries.push_back({i, 800, 600, std::string(60, 'a' + i % 26)});
  auto back = decode_as<DisplayList>(encode_message(many));
  ASSERT_EQ(back.entries.size(), 16u);
  EXPECT_EQ(back.entries[15].id, 15u);
  EXPECT_EQ(back.entries[0].name, std::string(48, 'a'));

  // A name cut inside a character, and invalid bytes, decode to U+FFFD.
  DisplayList cut{1, {{1, 1, 1, std::string(47, 'x') + "\xc3\xa9"}}};
  // 47 + 2 bytes cut to 48 leaves the first byte of a two-byte character, which decodes as the
  // replacement character.
  EXPECT_EQ(decode_as<DisplayList>(encode_message(cut)).entries[0].name, std::string(47, 'x') + "\xef\xbf\xbd");
  // One entry with id, width and height of 1, and a 2-byte name of one invalid byte followed by
  // 'A'.
  auto bad = decode_as<DisplayList>(msg(11, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 2, 0xFF, 'A'}));
  EXPECT_EQ(bad.entries[0].name, "\xef\xbf\xbd" "A");
  // Decoders take names longer than 48 bytes.
  Bytes long_name = msg(11, {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 200});
  long_name.insert(long_name.end(), 200, 'n');
  EXPECT_EQ(decode_as<DisplayList>(long_name).entries[0].name.size(), 200u);
  EXPECT_FALSE(decode_message(msg(11, {0, 0, 0, 1, 2, 0, 0, 0, 1, 0, 1, 0, 1, 0})));  // second entry missing
}

TEST(SessionMessages, NackLimit) {
  Nack big{7, std::vector<uint16_t>(600, 3)};
  const Bytes wire = encode_message(big);
  // 600 fragments are cut to 500, written as the 16-bit count 0x01F4 after the envelope and the
  // 32-bit frame id.
  EXPECT_EQ(wire[8], 0x01);
  EXPECT_EQ(wire[9], 0xF4);  // 500
  EXPECT_EQ(decode_as<Nack>(wire).fragments.size(), 500u);

  // A count of 501 fails even with all 1002 bytes present.
  Bytes over = msg(24, {0, 0, 0, 7, 0x01, 0xF5});  // count 501
  over.insert(over.end(), 1002, 0);
  EXPECT_FALSE(decode_message(over));
  EXPECT_TRUE(decode_as<Nack>(msg(24, {0, 0, 0, 7, 0, 0})).fragments.empty());  // whole frame
}

TEST(SessionMessages, BooleansReadAsNonZero) {
  // Boolean bytes read any non-zero value as true, and encoders write 1.
  EXPECT_TRUE(decode_as<PairingAnswer>(msg(8, {0x80})).allowed);
  EXPECT_FALSE(decode_as<PairingAnswer>(msg(8, {0})).allowed);
  EXPECT_TRUE(decode_as<EnableAudio>(msg(14, {2})).on);
  EXPECT_EQ(encode_message(EnablePrivacy{true}), msg(16, {1}));
  // The ninth body byte is CursorUpdate's visible flag.
  EXPECT_TRUE(decode_as<CursorUpdate>(msg(21, {0, 0, 0, 1, 0, 2, 0, 3, 9})).visible);
}

// ---- Input records ---------------------------------------------------------

Bytes batch(std::initializer_list<uint8_t> records_and_count) { return msg(7, {0, 0, 0, 1}) + Bytes(records_and_count); }

TEST(InputBatch, RecordRules) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // batch puts the envelope and a 32-bit field of 1 in front, so each case starts with the record
  // count. Kinds 1 to 5 are known; scroll phases 0 to 6 and marker content 0 pass, while 7 and 2
  // fail; bytes after the counted records are ignored.
  const Case cases[] = {
      {"empty batch", batch({0}), true},
      {"second record kind 6", batch({2, 1, 0, 1, 0, 2, 1, 6, 0, 0, 0, 0, 0}), false},
      {"kind 0", batch({1, 0, 0, 0, 0, 0, 0}), false},
      {"phase 7", batch({1, 4, 0, 1, 0, 1, 7}), false},
      {"phase 6", batch({1, 4, 0, 1, 0, 1, 6}), true},
      {"phase 0", batch({1, 4, 0, 1, 0, 1, 0}), true},
      {"marker content 2", batch({1, 5, 2, 0, 0, 0, 1}), false},
      {"marker content 0", batch({1, 5, 0, 0, 0, 0, 0}), true},
      {"count larger than records", batch({2, 2, 0, 1, 0, 1}), false},
      {"scroll cut short", batch({1, 2, 0, 1, 0}), false},
      {"key cut short", batch({1, 3, 0, 0, 0xFF, 0x0D}), false},
      {"trailing bytes", batch({1, 3, 0, 0, 0xFF, 0x0D, 1, 0xAA, 0xBB}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(c.bytes).has_value(), c.ok) << c.what;

  // Scroll values are signed 16-bit: 0xFFFF is -1 and 0x8000 is -32768.
  auto scroll = decode_as<InputBatch>(batch({1, 2, 0xFF, 0xFF, 0x80, 0x00}));
  ASSERT_EQ(scroll.events.size(), 1u);
  EXPECT_EQ(scroll.events[0].scroll(), (WireInputEvent::Scroll{-1, -32768}));
  EXPECT_FALSE(scroll.events[0].pointer());
  // A key record is the kind, a 32-bit key value and a down byte; 9 reads as down.
  auto key = decode_as<InputBatch>(batch({1, 3, 0, 0, 0xFF, 0x0D, 9}));
  EXPECT_EQ(key.events[0].key(), (WireInputEvent::Key{0xFF0D, true}));
}

TEST(InputBatch, CutTo255AndRecordSizes) {
  // 300 events are cut to 255, each scroll record taking 5 bytes after the 9-byte head.
  InputBatch big{1, std::vector<WireInputEvent>(300, WireInputEvent::Scroll{1, 1})};
  const Bytes wire = encode_message(big);
  EXPECT_EQ(wire[8], 255);
  EXPECT_EQ(wire.size(), 9 + 255 * 5u);
  EXPECT_EQ(decode_as<InputBatch>(wire).events.size(), 255u);

  const std::pair<WireInputEvent, std::size_t> sizes[] = {{WireInputEvent::Pointer{}, 6}, {WireInputEvent::Scroll{}, 5},
                                                          {WireInputEvent::Key{}, 6}, {WireInputEvent::ScrollPhase{}, 6},
                                                          {WireInputEvent::ClipboardMarker{}, 6}};
  // Each record kind must round-trip through the single-event encoder and decoder at its own size.
  for (const auto& [e, size] : sizes) {
    WireWriter w;
    encode_input_event(w, e);
    EXPECT_EQ(w.size(), size);
    WireReader r(w.bytes());
    EXPECT_EQ(decode_input_events(r), e);
  }
  // WireInputEvent is held to 8 bytes in memory.
  EXPECT_EQ(sizeof(WireInputEvent), 8u);
}

// ---- Clipboard, file, cursor and window messages ---------------------------

TEST(ContentMessages, RejectionTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // Clipboard and cursor chunks need an index below a non-zero total. Transfer kinds 0 and 3 fail,
  // while 1 passes, and so does 2 in FileNameCutAndLenient. A front window rectangle needs 9 body
  // bytes.
  const Case cases[] = {
      {"clipboard index == total", msg(9, {0, 0, 0, 1, 0, 3, 0, 3}), false},
      {"clipboard total 0", msg(9, {0, 0, 0, 1, 0, 0, 0, 0}), false},
      {"clipboard empty chunk", msg(9, {0, 0, 0, 1, 0, 0, 0, 1}), true},
      {"file kind 0", msg(17, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), false},
      {"file kind 3", msg(17, {0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), false},
      {"file kind 1", msg(17, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), true},
      {"file name cut short", msg(17, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 'a'}), false},
      {"cursor chunk index == count", msg(22, {0, 0, 0, 1, 0, 0, 0, 0, 2, 2}), false},
      {"cursor chunk count 0", msg(22, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), false},
      {"front window of 12 bytes", msg(28, {1, 0, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(c.bytes).has_value(), c.ok) << c.what;

  // FileAck is 24 bytes, and dropping its last byte makes it fail.
  Bytes ack23 = encode_message(FileAck{1, 2, 3, 4});
  ack23.pop_back();
  EXPECT_FALSE(decode_message(ack23));

  // on keeps the raw byte value.
  EXPECT_EQ(decode_as<TrackFrontWindow>(msg(27, {5})).on, 5);
  // The fourth field decodes as 0, which valid() rejects.
  auto rect = decode_as<FrontWindowRect>(msg(28, {7, 0, 1, 0, 2, 0, 0, 0x01, 0x2C}));
  EXPECT_EQ(rect, (FrontWindowRect{7, 1, 2, 0, 300}));
  EXPECT_FALSE(rect.valid());
}

TEST(ContentMessages, CursorUpdatePairIsAllOrNothing) {
  const Bytes full = encode_message(CursorUpdate{1, 2, 3, true, CursorApplied{4, 5}});
  // 21 bytes: the 13-byte update and an 8-byte applied pair.
  ASSERT_EQ(full.size(), 21u);
  // Cut to 13, 17 or 20 bytes, the pair is absent as a whole; part of it is never kept.
  for (std::size_t n : {13u, 17u, 20u}) EXPECT_FALSE(decode_as<CursorUpdate>(Bytes(full.begin(), full.begin() + n)).applied) << n;
  EXPECT_EQ(decode_as<CursorUpdate>(full).applied, (CursorApplied{4, 5}));
  EXPECT_EQ(encode_message(CursorUpdate{1, 2, 3, false, std::nullopt}).size(), 13u);
}

TEST(ContentMessages, FileNameCutAndLenient) {
  const std::string long_name(700, 'f');
  // The 700-byte name is cut to 600 bytes behind the 19-byte head.
  const Bytes wire = encode_message(FileOffer{1, TransferKind::File, 5, long_name});
  EXPECT_EQ(wire.size(), 19 + 600u);
  EXPECT_EQ(decode_as<FileOffer>(wire).name, std::string(600, 'f'));

  Bytes big = msg(17, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xFF, 0xFF});  // 65535-byte name accepted
  big.insert(big.end(), 65535, 'g');
  EXPECT_EQ(decode_as<FileOffer>(big).name.size(), 65535u);

  // An 0xC3 lead byte followed by 'b' becomes the replacement character, and kind 2 decodes as
  // ClipboardPicture.
  auto odd = decode_as<FileOffer>(msg(17, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 9, 0, 3, 'a', 0xC3, 'b'}));
  EXPECT_EQ(odd.name, "a\xef\xbf\xbd" "b");
  EXPECT_EQ(odd.kind, TransferKind::ClipboardPicture);
}

}  // namespace
}  // namespace vt::proto
