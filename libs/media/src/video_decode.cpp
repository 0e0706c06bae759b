/*
 * Decodes a video stream frame by frame. The decoder opens lazily on a keyframe and is dropped on
 * any decode error, so the next keyframe reopens it. handle_frame keeps only the newest picture of
 * each packet and times 4:4:4 decodes. Once the median of the recent timings passes a limit, it
 * asks a single time for a fallback to 4:2:0. stream_restarted resets the decoder and the timings
 * for a new stream.
 */
#include "vt/media/video_decode.h"

#include <algorithm>

namespace vt::media {

std::vector<uint8_t> join_access_unit(std::span<const VideoUnitView> units) {
  std::size_t total = 0;
  for (const auto& u : units) total += u.parameter_sets.size() + u.data.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& u : units) {
    out.insert(out.end(), u.parameter_sets.begin(), u.parameter_sets.end());
    out.insert(out.end(), u.data.begin(), u.data.end());
  }
  return out;
}

VideoDecodeState::VideoDecodeState(std::vector<HwBackend> backends, bool chroma444, Clock clock, const ShimApi* shim)
    : backends_(std::move(backends)),
      chroma444_(chroma444),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      shim_(shim) {}

void VideoDecodeState::stream_restarted(bool chroma444) {
  chroma444_ = chroma444;
  decoder_.reset();
  // Swapping with a fresh deque drops the samples together with their storage; `fallback_asked_`
  // is kept, so the fallback is still asked at most once.
  std::deque<std::chrono::nanoseconds>().swap(times444_);
  count444_ = 0;
}

namespace {
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // Gives zero rather than a negative span if the injected clock runs backwards.
  return to > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from) : std::chrono::nanoseconds(0);
}
}  // namespace

FrameOutcome VideoDecodeState::handle_frame(std::span<const VideoUnitView> units, uint32_t frame_id, bool keyframe) {
  FrameOutcome out;
  const auto t0 = clock_();
  if (!decoder_) {
    // Frames before a keyframe cannot be decoded, so they are skipped with the default outcome.
    if (!keyframe) return out;  // Skipped
    DecoderConfig config;
    config.backends = backends_;
    config.shim = shim_;
    auto opened = Decoder::open(std::move(config));
    if (!opened) {
      out.kind = FrameOutcome::Kind::NoDecoder;
      return out;
    }
    decoder_.emplace(std::move(*opened));
  }

  std::vector<uint8_t> access_unit = join_access_unit(units);
  const auto t1 = clock_();
  auto decoded = decoder_->decode_video_packet(access_unit, static_cast<int64_t>(frame_id));
  const auto t2 = clock_();
  if (!decoded) {
    out.kind = decoded.error().kind == DecodeError::Kind::NoDecoder ? FrameOutcome::Kind::NoDecoder
                                                                    : FrameOutcome::Kind::Restart;
    // With the decoder gone, frames are skipped until the next keyframe reopens it.
    decoder_.reset();
    return out;
  }

  Planes* newest = nullptr;
  for (auto& f : *decoded) {
    if (auto* p = std::get_if<Planes>(&f)) newest = p;
  }
  if (newest == nullptr) {
    out.kind = FrameOutcome::Kind::NoPicture;
    return out;
  }

  if (newest->chroma444) {
    ++count444_;
    // The first kChromaGuardSkip 4:4:4 frames go untimed, and only the decode call (t1 to t2) is
    // sampled. A 4:2:0 frame empties the window but leaves the count.
    if (count444_ > kChromaGuardSkip) {
      times444_.push_back(since(t1, t2));
      if (times444_.size() > kChromaGuardSamples) times444_.pop_front();
    }
  } else {
    times444_.clear();
  }

  out.kind = FrameOutcome::Kind::Picture;
  // The frame id went in as the pts, so its low 32 bits bring it back.
  out.frame_id = static_cast<uint32_t>(static_cast<uint64_t>(newest->pts) & 0xFFFFFFFFu);
  out.backend = decoder_->backend();
  out.decode_us = static_cast<uint64_t>(since(t0, t2).count() / 1000);
  out.picture = std::move(*newest);

  if (chroma444_ && !fallback_asked_ && times444_.size() >= kChromaGuardSamples) {
    std::vector<std::chrono::nanoseconds> sorted(times444_.begin(), times444_.end());
    std::sort(sorted.begin(), sorted.end());
    // The middle element of the sorted window is its median, so a few slow frames alone trigger
    // nothing.
    if (sorted[kChromaGuardSamples / 2] > kChromaGuardLimit) {
      out.ask_chroma_fallback = true;
      fallback_asked_ = true;
      chroma444_ = false;
    }
  }
  return out;
}

uint64_t average_decode_us(uint64_t average, uint64_t latest) {
  // Moving average weighting the latest by 1/8, with zero meaning no history: 800 and 1600 give
  // (5600 + 1600) / 8 = 900.
  return average == 0 ? latest : (7 * average + latest) / 8;
}

std::shared_ptr<const DisplayFrame> make_display_frame(Planes&& picture, uint64_t generation, uint32_t frame_id,
                                                       HwBackend backend) {
  auto f = std::make_shared<DisplayFrame>();
  f->y = std::move(picture.y);
  f->cb = std::move(picture.cb);
  f->cr = std::move(picture.cr);
  f->width = picture.width;
  f->height = picture.height;
  f->chroma444 = picture.chroma444;
  f->full_range = picture.full_range;
  f->generation = generation;
  f->frame_id = frame_id;
  f->backend = backend;
  return f;
}

}  // namespace vt::media
