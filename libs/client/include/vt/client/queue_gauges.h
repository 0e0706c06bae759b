#pragma once
// Bounds on the queues between a session's threads, and their counters.
//
// Datagrams go from the receive threads to the session thread through its
// inbox; video frames go from the session thread to its owner (the runner,
// which decodes them) through the event channel. Neither may grow without
// limit when the side that takes from it falls behind: a flood of datagrams
// is dropped at the receive thread, and when the owner's decoding falls
// behind the session skips video frames up to the next keyframe (asking for
// one) rather than queueing them. Every dropped datagram and skipped frame is
// counted; the counts go out with the session's statistics.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vt::client {

struct QueueLimits {
  // Datagrams read and not yet taken by the session thread: about 2.5 MB of
  // full datagrams, more than a second of 4K video.
  static constexpr std::size_t max_inbox_datagrams = 2048;
  // Video frames given to the owner and not yet taken: half a second at 60 fps.
  static constexpr std::size_t max_queued_video_frames = 30;
  // While skipping, the keyframe is asked for again after this many frames
  // (a keyframe that came while the queue was still full was skipped too).
  static constexpr uint64_t keyframe_ask_every = 30;
};

class QueueGauges {
 public:
  // Receive thread: whether one more datagram may go into the inbox; a refused
  // one is counted as dropped.
  bool admit_datagram() {
    if (inbox_datagrams_.load(std::memory_order_relaxed) >= QueueLimits::max_inbox_datagrams) {
      datagrams_dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    inbox_datagrams_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Session thread: a datagram was taken from the inbox.
  void datagram_taken() { inbox_datagrams_.fetch_sub(1, std::memory_order_relaxed); }

  enum class Video : uint8_t { Pass, Skip, SkipAndAskKeyframe };
  // Session thread, for every video frame about to go to the owner.
  Video admit_video_frame(bool keyframe) {
    const bool full = queued_video_.load(std::memory_order_relaxed) >= QueueLimits::max_queued_video_frames;
    if (full || (skipping_ && !keyframe)) {
      const bool ask = !skipping_ || skipped_in_run_ % QueueLimits::keyframe_ask_every == 0;
      skipping_ = true;
      ++skipped_in_run_;
      video_frames_skipped_.fetch_add(1, std::memory_order_relaxed);
      return ask ? Video::SkipAndAskKeyframe : Video::Skip;
    }
    skipping_ = false;
    skipped_in_run_ = 0;
    queued_video_.fetch_add(1, std::memory_order_relaxed);
    return Video::Pass;
  }
  // Owner: a video frame was taken from the event channel (never below zero, for
  // owners fed by something other than a session thread).
  void video_frame_taken() {
    std::size_t v = queued_video_.load(std::memory_order_relaxed);
    while (v > 0 && !queued_video_.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
  }

  std::size_t inbox_datagrams() const { return inbox_datagrams_.load(std::memory_order_relaxed); }
  uint64_t datagrams_dropped() const { return datagrams_dropped_.load(std::memory_order_relaxed); }
  std::size_t queued_video_frames() const { return queued_video_.load(std::memory_order_relaxed); }
  uint64_t video_frames_skipped() const { return video_frames_skipped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> inbox_datagrams_{0};
  std::atomic<uint64_t> datagrams_dropped_{0};
  std::atomic<std::size_t> queued_video_{0};
  std::atomic<uint64_t> video_frames_skipped_{0};
  // Session thread only.
  bool skipping_ = false;
  uint64_t skipped_in_run_ = 0;
};

}  // namespace vt::client
