#pragma once
// The media side of the video decode loop: one `VideoDecodeState` per
// session runner turns each received video frame into at most one picture to
// publish, keeps the decoder (opened at a keyframe, dropped on a stream
// restart or a decoder error), and watches whether 4:4:4 decoding keeps up.
//
// The runner owns the session side: it counts frames, acknowledges and
// publishes pictures, sends commands and forwards events. Only the runner's
// decode thread calls this.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vt/media/decoder.h"
#include "vt/media/picture.h"

namespace vt::media {

// 4:4:4 guard: the upper median of the last 30 decode times of 4:4:4
// pictures (the first five after a (re)start are not measured) above one
// frame time at 60 Hz asks the host for 4:2:0.
inline constexpr std::size_t kChromaGuardSamples = 30;
inline constexpr uint64_t kChromaGuardSkip = 5;
inline constexpr std::chrono::nanoseconds kChromaGuardLimit{16'667'000};

// One unit of a video frame (one per layer), Annex-B.
struct VideoUnitView {
  std::span<const uint8_t> parameter_sets;
  std::span<const uint8_t> data;
};

// Each unit's parameter sets followed by its data, in order.
std::vector<uint8_t> join_access_unit(std::span<const VideoUnitView> units);

struct FrameOutcome {
  enum class Kind {
    Skipped,    // a frame before the first keyframe: nothing happens for it
    NoPicture,  // decoded, but no picture came out yet
    Picture,    // publish `picture`
    NoDecoder,  // no back end can decode: tell the window and close the session
    Restart,    // the decoder failed: ask the host to restart the stream
  };
  Kind kind = Kind::Skipped;
  std::optional<Planes> picture;
  uint32_t frame_id = 0;  // of the picture: the low 32 bits of its time stamp
  HwBackend backend = HwBackend::Software;
  uint64_t decode_us = 0;      // from receiving the frame to its picture, whole microseconds
  bool ask_chroma_fallback = false;  // the 4:4:4 guard fired (once per state)
};

class VideoDecodeState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `chroma444` is whether the stream parameters ask for 4:4:4. `clock` and
  // `shim` are test seams (a slow clock makes decoding look slow).
  VideoDecodeState(std::vector<HwBackend> backends, bool chroma444, Clock clock = {}, const ShimApi* shim = nullptr);

  // Handles one received video frame.
  FrameOutcome handle_frame(std::span<const VideoUnitView> units, uint32_t frame_id, bool keyframe);

  // The stream restarted with new parameters: the decoder goes (the next
  // keyframe opens a fresh one) and the 4:4:4 measurements start over.
  void stream_restarted(bool chroma444);

  bool has_decoder() const { return decoder_.has_value(); }
  bool chroma444() const { return chroma444_; }
  bool fallback_asked() const { return fallback_asked_; }
  std::size_t measured_444() const { return times444_.size(); }

 private:
  std::vector<HwBackend> backends_;
  bool chroma444_;
  Clock clock_;
  const ShimApi* shim_;
  std::optional<Decoder> decoder_;
  uint64_t count444_ = 0;
  std::deque<std::chrono::nanoseconds> times444_;
  bool fallback_asked_ = false;
};

// The running average of decode times: the first value as it is, then
// (7 x average + new) / 8 in integers.
uint64_t average_decode_us(uint64_t average, uint64_t latest);

// The picture to publish, with its generation, frame id and back end.
std::shared_ptr<const DisplayFrame> make_display_frame(Planes&& picture, uint64_t generation, uint32_t frame_id,
                                                       HwBackend backend);

}  // namespace vt::media
