/*
 * Produces numbered, timestamped and fragmented HEVC frames, either encoding each picture live or
 * cycling through a loop of access units encoded in advance. open checks the options, prepares the
 * still picture if one is needed, and chooses the mode. With prepared_frames at zero the encoder
 * is kept in State. Otherwise the encoder only fills the loop and is then discarded. next takes
 * the unit for the current position, cuts it with a FrameStamp, and advances the position, the
 * sent count and the frame ids.
 */
#include "vt/stream_fixtures/stream_source.h"

#include <optional>

namespace vt::fixtures {

// Uses a 60-frame prepared loop, which is exactly one keyframe interval.
StreamSourceOptions benchmark_1080p60() {
  StreamSourceOptions o;
  o.encoder.width = 1920;
  o.encoder.height = 1080;
  o.encoder.chroma = Chroma::Yuv420;
  o.encoder.fps = 60;
  o.encoder.keyframe_interval = 60;
  o.encoder.kbps = 20000;
  o.encoder.threads = 0;
  o.prepared_frames = 60;
  return o;
}

// Live mode sets encoder and loop mode fills prepared. next tells the two modes apart by whether
// encoder is set.
struct StreamSource::State {
  StreamSourceOptions options;
  std::optional<HevcEncoder> encoder;                         // live
  std::vector<std::shared_ptr<const AccessUnit>> prepared;   // prepared loop
  Picture still;
  uint64_t position = 0;  // next picture index
  uint64_t sent = 0;
  uint32_t next_id = 0;
  std::optional<uint32_t> previous_id;
};

StreamSource::StreamSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamSource::StreamSource(StreamSource&&) noexcept = default;
StreamSource& StreamSource::operator=(StreamSource&&) noexcept = default;
StreamSource::~StreamSource() = default;

const StreamSourceOptions& StreamSource::options() const { return state_->options; }
uint64_t StreamSource::frames_sent() const { return state_->sent; }

// In still mode every index returns the same picture.
Picture StreamSource::picture_of(uint64_t picture_index) const {
  const EncoderOptions& e = state_->options.encoder;
  if (state_->options.still) return state_->still;
  return moving_picture(e.width, e.height, e.chroma, picture_index);
}

// open refuses sizes above 0xFFFF, so the uint16_t casts keep their values.
proto::StreamConfig StreamSource::stream_config() const {
  const EncoderOptions& e = state_->options.encoder;
  proto::StreamConfig c;
  c.width = static_cast<uint16_t>(e.width);
  c.height = static_cast<uint16_t>(e.height);
  c.chroma = e.chroma == Chroma::Yuv444 ? proto::kStreamChroma444 : proto::kStreamChroma420;
  c.kbps = static_cast<uint32_t>(e.kbps);
  return c;
}

std::expected<StreamSource, std::string> StreamSource::open(const StreamSourceOptions& options) {
  const EncoderOptions& e = options.encoder;
  if (options.prepared_frames < 0 || e.width > 0xFFFF || e.height > 0xFFFF) {
    return std::unexpected("invalid stream source options");
  }
  // With a keyframe interval of 60, a 120-frame loop is accepted and a 90-frame loop is refused,
  // which keeps the keyframe spacing regular when the loop wraps.
  if (options.prepared_frames > 0 && e.keyframe_interval > 0 && options.prepared_frames % e.keyframe_interval != 0) {
    return std::unexpected("the prepared loop must be a multiple of the keyframe interval");
  }
  auto state = std::make_unique<State>();
  state->options = options;
  state->next_id = options.first_frame_id;
  // The encoder is opened in both modes, so invalid encoder options fail before any picture work.
  auto encoder = HevcEncoder::open(e);
  if (!encoder) return std::unexpected(encoder.error());
  if (options.still && options.still_source) {
    const Picture& given = *options.still_source;
    // A matching picture is copied as it is. Any other picture is resized and converted, and a
    // resize failure ends open.
    if (given.width == e.width && given.height == e.height && given.chroma == e.chroma) {
      state->still = given;
    } else {
      auto scaled = resize_picture(given, e.width, e.height, e.chroma);
      if (!scaled) return std::unexpected(scaled.error());
      state->still = std::move(*scaled);
    }
  } else if (options.still) {
    state->still = still_picture(e.width, e.height, e.chroma);
  }
  // The source is built before the loop is encoded because picture_of reads the state through
  // state_.
  StreamSource source(std::move(state));
  State& s = *source.state_;
  if (options.prepared_frames == 0) {
    s.encoder = std::move(*encoder);
    return source;
  }
  s.prepared.reserve(static_cast<std::size_t>(options.prepared_frames));
  // Loop units are encoded for picture indices 0..n-1, with keyframes left to the encoder's own
  // choice.
  for (int i = 0; i < options.prepared_frames; ++i) {
    auto au = encoder->encode(source.picture_of(static_cast<uint64_t>(i)));
    if (!au) return std::unexpected(au.error());
    s.prepared.push_back(std::make_shared<const AccessUnit>(std::move(*au)));
  }
  return source;
}

// In live mode, keyframe asks the encoder for a keyframe. In loop mode, it restarts from position
// 0, the loop's first unit. Loop units are shared, not re-encoded, and the position wraps, so with
// a 60-unit loop position 60 becomes 0. picture_index reports the wrapped position.
std::expected<StreamFrame, std::string> StreamSource::next(uint64_t timestamp_ns, bool keyframe, bool ack_requested) {
  State& s = *state_;
  StreamFrame f;
  if (s.encoder) {
    auto au = s.encoder->encode(picture_of(s.position), keyframe);
    if (!au) return std::unexpected(au.error());
    f.access_unit = std::make_shared<const AccessUnit>(std::move(*au));
  } else {
    if (keyframe) s.position = 0;
    const auto loop = static_cast<uint64_t>(s.prepared.size());
    s.position %= loop;
    f.access_unit = s.prepared[s.position];
  }
  f.picture_index = s.position;
  f.frame_id = s.next_id;
  f.timestamp = timestamp_ns;
  // A reference is passed only when with_reference is set, and the first frame has no previous id.
  const FrameStamp stamp{f.frame_id, timestamp_ns, ack_requested,
                         s.options.with_reference ? s.previous_id : std::nullopt};
  auto cut = cut_access_unit(*f.access_unit, stamp, s.options.cut);
  if (!cut) return std::unexpected(cut.error());
  f.fragments = std::move(*cut);

  // The counters advance only after a successful cut, so a failed call leaves the position and id
  // unchanged for the next call. next_id wraps when it passes the uint32_t maximum.
  ++s.position;
  ++s.sent;
  s.previous_id = s.next_id;
  ++s.next_id;
  return f;
}

}  // namespace vt::fixtures
