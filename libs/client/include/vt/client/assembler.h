#pragma once
// Video frame assembly: from `VideoFragment`s back to whole frames.
//
// The host cuts every encoded frame into fragments, some of them XOR parity
// fragments, and datagrams are lost, duplicated and reordered on the way. The
// `Assembler` of one connection collects the fragments by frame id, rebuilds
// one lost fragment per parity group, tells its owner which fragments and
// whole frames to ask for again (`NackRequest`), gives up frames that cannot
// be completed in time, and hands complete frames out strictly in frame-id
// order as `MediaPayload`s. After any loss the next frame it hands out is one
// the decoder can start from (a keyframe, or a frame that refers to the last
// keyframe handed out): a frame is never handed out when the frame it is built
// on was given up (its reference id when the host sends one, else the frame
// before it).
//
// Frame ids are 32-bit and wrap: a is newer than b when (a - b) read as a
// signed 32-bit number is positive.
//
// Single-threaded and passive: owned by one connection on the session thread;
// every call takes the current session-clock reading. `build_video_frame`
// turns a handed-out payload into the `VideoFrame` of a session event.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vt/base/clock.h"
#include "vt/proto/media.h"

namespace vt::client {

// Limits and timings of frame assembly, with the reason for each.
struct AssemblerLimits {
  // Frames in flight at once: well over a second of 60 fps video.
  static constexpr std::size_t max_pending_frames = 90;
  // Ids between stored frames that are remembered as missing (same bound).
  static constexpr std::size_t max_missing_frames = 90;
  // Payload held over all frames, and per frame (a 4K keyframe is far smaller).
  static constexpr uint64_t max_held_bytes = 48ull << 20;
  static constexpr uint64_t max_frame_bytes = 16ull << 20;
  // Fragments held over all frames. Payload bytes alone do not bound memory:
  // every stored fragment also costs bookkeeping, and empty fragments cost no
  // payload at all. 131,072 is three times what 48 MiB of 1200-byte fragments need.
  static constexpr std::size_t max_held_fragments = 131'072;
  // A jump further than this ahead of the stream is believed only for a keyframe.
  static constexpr int32_t max_id_jump = 1024;
  // Indices in one `Nack` message.
  static constexpr std::size_t max_nack_indices = 500;
  // Requests for one frame (fragment requests, or whole-frame requests).
  static constexpr uint64_t max_requests = 4;
  // Fragment requests for a frame the decoder can start from. Every frame
  // after it needs it, and it is large (a keyframe is many times an ordinary
  // frame): on a lossy link four rounds often leave a fragment missing, and
  // the picture would stay frozen until the frame's 2 s are up. Asked for at
  // the repeat interval until it comes, within this bound.
  static constexpr uint64_t max_sync_requests = 16;
  // Runs of given-up frame ids remembered since the last keyframe handed out.
  static constexpr std::size_t max_abandoned_runs = 16;
};

// One request to send again: fragment indices of a frame (ascending, at most
// 500), or the whole frame when the list is empty. Sent as one `Nack` message.
struct NackRequest {
  uint32_t frame_id = 0;
  std::vector<uint16_t> indices;

  bool operator==(const NackRequest&) const = default;
};

class Assembler {
 public:
  Assembler() = default;

  // Takes one received fragment; gives the frames handed out by this call.
  std::vector<proto::MediaPayload> insert_fragment(const proto::VideoFragment& fragment, base::SessionTime now);
  // Gives up a head frame whose time is over; gives the frames handed out.
  std::vector<proto::MediaPayload> expire(base::SessionTime now);
  // Requests due now: fragment requests, then whole-frame requests, oldest frame first in each.
  std::vector<NackRequest> nack_list(base::SessionTime now);
  // When `nack_list` next has work, if ever.
  std::optional<base::SessionTime> next_deadline() const;
  // Whether the stream is stuck without a frame the decoder could start from.
  bool needs_keyframe(base::SessionTime now) const;

  // The round-trip time (seconds) behind every deadline; the owner writes its measurement.
  double rtt() const { return rtt_; }
  void set_rtt(double seconds) { rtt_ = seconds; }

  // Tallies for the owner's reports, since this assembler was made.
  uint64_t bytes_received() const { return bytes_received_; }
  uint32_t frames_dropped() const { return frames_dropped_; }
  uint32_t frames_completed() const { return frames_completed_; }
  uint32_t fragments_expected() const { return fragments_expected_; }
  uint32_t fragments_lost() const { return fragments_lost_; }
  uint32_t fragments_rebuilt() const { return fragments_rebuilt_; }
  uint32_t fragments_requested() const { return fragments_requested_; }

  // State, for the owner's statistics and for tests.
  std::optional<uint32_t> next_id() const { return next_id_; }
  std::optional<uint32_t> highest_id() const { return highest_id_; }
  std::optional<uint32_t> last_keyframe_id() const { return last_keyframe_id_; }
  bool need_sync() const { return need_sync_; }
  double nack_factor() const { return nack_factor_; }
  uint64_t held_bytes() const { return held_bytes_; }
  std::size_t held_fragments() const { return held_fragments_; }
  std::size_t pending_frames() const { return pending_.size(); }
  std::size_t missing_frames() const { return missing_.size(); }
  bool is_pending(uint32_t id) const { return pending_.contains(id); }
  bool is_missing(uint32_t id) const { return missing_.contains(id); }

 private:
  struct PendingFrame {
    std::optional<double> last_nack;
    std::optional<uint32_t> reference_id;
    std::map<uint16_t, proto::Bytes> data;
    std::map<uint8_t, proto::Bytes> parity;
    std::vector<bool> requested;           // by data index; sized on the first request
    std::vector<uint16_t> group_present;   // data fragments held per parity group
    uint64_t count = 0;
    uint64_t rebuilt = 0;
    uint64_t timestamp = 0;
    uint64_t parity_groups = 0;
    uint64_t bytes = 0;
    double first_arrival = 0;
    double last_arrival = 0;
    // The latest first transmission stored: the host has sent the frame up to
    // here, and its time to complete counts from then (a large frame takes a
    // good part of a frame interval to send).
    double sent_until = 0;
    uint64_t nacks_sent = 0;
    uint64_t retransmitted = 0;
    bool keyframe = false;
    bool ack_requested = false;
    bool layered = false;

    bool complete() const { return data.size() == count; }
  };

  // Ids [first, end) given up without being handed out.
  struct IdRun {
    uint32_t first = 0;
    uint32_t end = 0;
  };

  std::vector<proto::MediaPayload> complete_frame();
  void move_head(uint32_t to);
  void note_abandoned(uint32_t first, uint32_t end);
  bool depends_on_abandoned(uint32_t id, const PendingFrame& p) const;
  // Whether frame `id` can be decoded when every frame from `from` up to it is given up.
  bool stands_without(uint32_t id, const PendingFrame& p, uint32_t from) const;
  void try_recover(uint32_t id, uint64_t group);
  void remove_frame(uint32_t id);
  void skip_to(std::optional<uint32_t> bound, bool count);
  void evict();
  std::optional<uint32_t> oldest_sync_point() const;
  std::optional<uint32_t> oldest_pending() const;
  bool is_sync(const PendingFrame& p) const;
  bool over_held_limits(uint64_t extra_bytes, std::size_t extra_fragments) const;
  double give_up_delay() const;
  uint64_t request_limit(const PendingFrame& p) const;

  std::optional<double> last_arrival_;
  std::optional<uint32_t> next_id_;
  std::optional<uint32_t> highest_id_;
  std::optional<uint32_t> last_keyframe_id_;
  std::map<uint32_t, PendingFrame> pending_;
  std::map<uint32_t, double> missing_;
  struct FrameNack {
    double last = 0;
    uint64_t sent = 0;
  };
  std::map<uint32_t, FrameNack> frame_nacks_;
  std::vector<IdRun> abandoned_;
  uint64_t held_bytes_ = 0;
  std::size_t held_fragments_ = 0;
  double nack_factor_ = 1.0;
  double rtt_ = 0.05;
  uint64_t bytes_received_ = 0;
  uint32_t frames_dropped_ = 0;
  uint32_t frames_completed_ = 0;
  uint32_t fragments_expected_ = 0;
  uint32_t fragments_lost_ = 0;
  uint32_t fragments_rebuilt_ = 0;
  uint32_t fragments_requested_ = 0;
  bool need_sync_ = true;
};

}  // namespace vt::client
