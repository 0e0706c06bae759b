#pragma once
// A simulated network between a test host and one `Assembler`, on a simulated
// clock: seeded independent loss, burst loss (two-state Gilbert model),
// reordering through per-datagram delay jitter, duplication. The host paces
// each frame's fragments over the frame interval like a real sender and
// answers `NackRequest`s with retransmitted fragments; the viewer side calls
// the assembler the way its connection does (fragments as they arrive,
// `expire` and `nack_list` on a periodic tick and at `next_deadline`).
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "hevc_stream.h"
#include "vt/client/assembler.h"

namespace vt::test {

struct LinkOptions {
  double loss = 0;          // independent loss probability per datagram
  double burst_enter = 0;   // chance per datagram that a loss burst starts
  double burst_leave = 0.3; // chance per datagram in a burst that it ends (mean length 1/leave)
  double delay = 0.002;     // one-way delay, seconds
  double jitter = 0;        // extra delay drawn uniformly from [0, jitter]: reorders datagrams
  double duplicate = 0;     // chance that a datagram arrives twice (the copy with its own delay)
};

// One direction of the network.
template <typename T>
class SimLink {
 public:
  SimLink(LinkOptions options, uint64_t seed) : o_(options), rng_(seed) {}

  void send(T item, double now) {
    ++sent_;
    if (in_burst_) {
      if (chance(o_.burst_leave)) in_burst_ = false;
    } else if (chance(o_.burst_enter)) {
      in_burst_ = true;
    }
    if (in_burst_ || chance(o_.loss)) {
      ++lost_;
      return;
    }
    if (chance(o_.duplicate)) queue_.push(Entry{arrival(now), seq_++, item});
    queue_.push(Entry{arrival(now), seq_++, std::move(item)});
  }

  std::optional<double> next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }

  std::optional<T> pop_due(double now) {
    if (queue_.empty() || queue_.top().at > now) return std::nullopt;
    T item = queue_.top().item;
    queue_.pop();
    return item;
  }

  uint64_t sent() const { return sent_; }
  uint64_t lost() const { return lost_; }

 private:
  struct Entry {
    double at;
    uint64_t seq;
    T item;
    bool operator>(const Entry& other) const { return at != other.at ? at > other.at : seq > other.seq; }
  };
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  double arrival(double now) {
    return now + o_.delay + (o_.jitter > 0 ? std::uniform_real_distribution<double>(0, o_.jitter)(rng_) : 0.0);
  }

  LinkOptions o_;
  std::mt19937_64 rng_;
  bool in_burst_ = false;
  uint64_t seq_ = 0;
  uint64_t sent_ = 0;
  uint64_t lost_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

struct SessionOptions {
  uint64_t seed = 1;
  uint32_t first_id = 1000;
  int frames = 240;               // frames sent; the stream repeats when it is shorter
  double fps = 60;
  std::size_t fragment_size = 1000;
  uint8_t parity_groups = 0;
  LinkOptions down;               // host to viewer
  LinkOptions up;                 // viewer to host (requests)
  double tick = 0.01;             // the connection's periodic tick
  double linger = 1.0;            // simulated time after the last frame is sent
  bool retransmit = true;         // the host answers requests
  // The viewer asks for a keyframe while the assembler wants one (at most every 50 ms), and
  // the host answers by skipping ahead to the stream's next keyframe.
  bool answer_keyframe_requests = false;
  int reference_every = 0;        // every n-th frame after a keyframe refers to it (0: none)
  int jump_at = -1;               // from this frame on, ids are further on by `jump_by` (a host restart)
  uint32_t jump_by = 0;
  // Deliberate faults: a fragment's first transmission is lost when this says so.
  std::function<bool(const proto::VideoFragment&)> drop_first;
};

struct OutputFrame {
  double time = 0;
  bool need_sync_before = false;  // the assembler was resynchronising before the call that gave it
  proto::MediaPayload payload;
};

struct NackRecord {
  double time = 0;
  client::NackRequest request;
};

struct SessionResult {
  std::vector<OutputFrame> frames;
  std::vector<NackRecord> nacks;
  std::vector<uint32_t> sent_ids;     // ids of the frames sent, in order
  std::map<uint32_t, std::size_t> unit_of;  // per frame id sent: its access unit in the stream
  std::vector<double> keyframe_requests;    // when the viewer asked for a keyframe
  uint64_t fragments_sent = 0;        // first transmissions
  uint64_t data_fragments_sent = 0;   // ... of data fragments
  uint64_t fragments_resent = 0;
  uint64_t fragments_delivered = 0;   // handed to the assembler, duplicates included
  uint64_t undecodable = 0;           // datagrams the fragment decoder refused
  uint64_t max_held_bytes = 0;
  std::size_t max_pending = 0;
  std::size_t max_missing = 0;
  uint64_t keyframe_wanted_ticks = 0; // ticks at which `needs_keyframe` answered true
  std::vector<std::pair<double, uint32_t>> drops;  // (time, frames_dropped) whenever it grew
  std::map<uint32_t, double> first_arrival;       // per frame id: when its first fragment arrived
  std::map<uint32_t, double> last_arrival;        // ... and its latest first transmission
  // Requests for a fragment (or a whole frame) that had already arrived before the request.
  std::vector<NackRecord> needless_nacks;
  client::Assembler assembler;        // its final state and tallies
};

// Frame i of the session has id first_id + i (plus jump_by from frame jump_at on) and is
// access unit i modulo the stream's length, unless the host skipped ahead to answer a
// keyframe request (`unit_of` says which).
SessionResult run_session(const std::vector<AccessUnit>& stream, const SessionOptions& options);

// The session clock reading of a simulated time in seconds.
base::SessionTime at(double seconds);

}  // namespace vt::test
