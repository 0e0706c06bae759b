#pragma once
// A host's video stream for tests and benchmarks: pictures (the still test
// card or the moving pattern) encoded with `HevcEncoder` and cut into
// fragments, one frame per call, with frame ids that count up and wrap.
//
// Two ways to run:
// - live (`prepared_frames` 0): every frame is encoded when asked for, and a
//   keyframe request makes the next picture an IDR picture;
// - prepared (`prepared_frames` N): N frames are encoded once up front and
//   played in a loop, so that producing a frame costs only the cutting (what a
//   latency benchmark needs at 1080p60). N must be a multiple of the keyframe
//   interval so that the loop starts again at a keyframe; a keyframe request
//   jumps back to the start of the loop.
//
// The picture behind every frame is known (`picture_of`), so a test can
// compare what the viewer shows with what the host sent. Not thread-safe.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vt/proto/messages.h"
#include "vt/stream_fixtures/frame_cutter.h"
#include "vt/stream_fixtures/hevc_encoder.h"

namespace vt::fixtures {

struct StreamSourceOptions {
  EncoderOptions encoder;
  bool still = false;       // a still picture in every frame instead of the moving pattern
  // The still picture (scaled to the encoder's size and format when they
  // differ); absent: the test card.
  std::optional<Picture> still_source;
  int prepared_frames = 0;  // 0 = live encoding; otherwise the loop length
  CutOptions cut{1100, 8, 0};
  uint32_t first_frame_id = 1;
  bool with_reference = false;  // non-key frames name the previous frame id as their reference
};

// 1920x1080 4:2:0 at 60 frames per second, 20 Mbit/s, a keyframe every
// second, one second (60 frames) prepared and looped, x265's own thread
// count: the stream of the packet-to-picture latency benchmark. Live encoding
// cannot keep up with 60 frames per second at this size (x265 ultrafast makes
// about 15 to 30 here), hence the prepared loop; preparing takes a few seconds.
StreamSourceOptions benchmark_1080p60();

struct StreamFrame {
  uint32_t frame_id = 0;
  uint64_t timestamp = 0;       // host clock, ns, as passed to `next`
  uint64_t picture_index = 0;   // which picture it shows (see `picture_of`)
  std::shared_ptr<const AccessUnit> access_unit;
  CutFrame fragments;

  bool keyframe() const { return access_unit->keyframe; }
};

class StreamSource {
 public:
  // Opens the encoder and, when prepared, encodes the loop.
  static std::expected<StreamSource, std::string> open(const StreamSourceOptions& options);

  StreamSource(StreamSource&&) noexcept;
  StreamSource& operator=(StreamSource&&) noexcept;
  ~StreamSource();

  // The next frame, stamped with `timestamp_ns` (host clock). `keyframe`
  // asks for a keyframe; `ack_requested` is carried in every fragment.
  std::expected<StreamFrame, std::string> next(uint64_t timestamp_ns, bool keyframe = false,
                                               bool ack_requested = false);

  // The source picture of `StreamFrame::picture_index`.
  Picture picture_of(uint64_t picture_index) const;

  // What the host announces for this stream.
  proto::StreamConfig stream_config() const;
  const StreamSourceOptions& options() const;
  uint64_t frames_sent() const;

 private:
  struct State;
  explicit StreamSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vt::fixtures
