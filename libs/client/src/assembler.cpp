#include "vt/client/assembler.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace vt::client {
namespace {

using Limits = AssemblerLimits;

// Timings (seconds).
constexpr double kSilence = 0.5;             // a gap this long dates newly missing frames back
constexpr double kSyncGiveUp = 2.0;          // how long a sync frame may take
constexpr double kFirstNackNewest = 0.03;    // quiet time before asking for the newest frame's fragments
constexpr double kFirstNackOlder = 0.012;    // ... for an older frame's
constexpr double kFirstFrameNack = 0.012;    // before asking for a whole missing frame
constexpr double kMinRepeat = 0.02;          // least time between two requests for one frame
constexpr double kKeyframeQuiet = 0.5;       // a sync frame silent this long no longer counts as coming
constexpr double kDeadlineSlack = 0.001;
constexpr double kNackFactorMax = 4.0;

int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
bool newer(uint32_t a, uint32_t b) { return diff(a, b) > 0; }
bool older(uint32_t a, uint32_t b) { return diff(a, b) < 0; }

double seconds(base::SessionTime t) { return static_cast<double>(t.count()) / 1e9; }

}  // namespace

double Assembler::give_up_delay() const { return std::clamp(2.5 * rtt_ + 0.03, 0.06, 0.35); }

bool Assembler::is_sync(const PendingFrame& p) const {
  return p.keyframe || (p.reference_id && last_keyframe_id_ && *p.reference_id == *last_keyframe_id_);
}

uint64_t Assembler::request_limit(const PendingFrame& p) const {
  return is_sync(p) ? Limits::max_sync_requests : Limits::max_requests;
}

bool Assembler::over_held_limits(uint64_t extra_bytes, std::size_t extra_fragments) const {
  return held_bytes_ + extra_bytes > Limits::max_held_bytes ||
         held_fragments_ + extra_fragments > Limits::max_held_fragments;
}

std::optional<uint32_t> Assembler::oldest_pending() const {
  std::optional<uint32_t> best;
  for (const auto& [id, p] : pending_) {
    if (!best || older(id, *best)) best = id;
  }
  return best;
}

std::optional<uint32_t> Assembler::oldest_sync_point() const {
  std::optional<uint32_t> best;
  for (const auto& [id, p] : pending_) {
    if (is_sync(p) && (!best || older(id, *best))) best = id;
  }
  return best;
}

std::vector<proto::MediaPayload> Assembler::insert_fragment(const proto::VideoFragment& f, base::SessionTime now_time) {
  const double now = seconds(now_time);
  const uint32_t id = f.frame_id;
  const uint64_t len = f.payload.size();

  // Tallies and the gap since the last fragment of any frame.
  bytes_received_ += len + proto::kVideoFragmentHeaderSize;
  const double gap = last_arrival_ ? now - *last_arrival_ : 0.0;
  last_arrival_ = now;

  // Stale: the stream has already moved past this frame.
  if (next_id_ && older(id, *next_id_)) return {};

  // Big jump ahead: only a keyframe may restart the stream there.
  const std::optional<uint32_t> base = next_id_ ? next_id_ : highest_id_;
  bool restarted = false;
  if (base && diff(id, *base) > Limits::max_id_jump) {
    if (!f.keyframe) return {};
    if (next_id_) frames_dropped_ += 1;
    while (!pending_.empty()) remove_frame(pending_.begin()->first);
    missing_.clear();
    frame_nacks_.clear();
    next_id_.reset();
    last_keyframe_id_.reset();
    abandoned_.clear();
    need_sync_ = true;
    highest_id_ = id;
    restarted = true;
  }

  if (!restarted) {
    // Sync gate: while resynchronising, only frames the decoder can reach get in.
    if (need_sync_ && !f.keyframe) {
      bool accepted = f.reference_id && last_keyframe_id_ && *f.reference_id == *last_keyframe_id_;
      if (!accepted) {
        const auto h = oldest_sync_point();
        accepted = h && newer(id, *h);
      }
      if (!accepted) return expire(now_time);
    }

    // Newest id; the ids skipped on the way are frames that went missing whole.
    if (!highest_id_) {
      highest_id_ = id;
    } else if (newer(id, *highest_id_)) {
      const auto osp = oldest_sync_point();
      if (!need_sync_ || (osp && !newer(*osp, *highest_id_))) {
        const double dated = now - (gap > kSilence ? gap : 0.0);
        for (uint32_t i = *highest_id_ + 1; i != id; ++i) {
          if (missing_.size() >= Limits::max_missing_frames) break;
          if (!pending_.contains(i)) missing_[i] = dated;
        }
      }
      highest_id_ = id;
    }
  }

  // A frame not seen before.
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    if (pending_.size() >= Limits::max_pending_frames || over_held_limits(0, 0)) {
      evict();
      if ((next_id_ && older(id, *next_id_)) || pending_.size() > Limits::max_pending_frames - 1 ||
          over_held_limits(0, 0)) {
        return complete_frame();
      }
    }
    PendingFrame p;
    p.reference_id = f.reference_id;
    p.count = f.count;
    p.timestamp = f.timestamp;
    p.parity_groups = f.parity_groups;
    p.group_present.assign(f.parity_groups, 0);
    p.keyframe = f.keyframe;
    p.ack_requested = f.ack_requested;
    p.layered = f.layered;
    p.first_arrival = now;
    p.sent_until = now;
    p.last_arrival = now;
    it = pending_.emplace(id, std::move(p)).first;
    missing_.erase(id);
    if (frame_nacks_.erase(id) > 0 && !f.retransmission) {
      nack_factor_ = std::min(nack_factor_ * 1.3, kNackFactorMax);
    }
  }
  PendingFrame& p = it->second;

  // Placement: duplicates and indices outside the frame are refused.
  if (f.parity) {
    if (p.parity_groups == 0 || f.index >= p.parity_groups || p.parity.contains(static_cast<uint8_t>(f.index))) {
      return {};
    }
  } else if (f.index >= p.count || p.data.contains(f.index)) {
    return {};
  }

  // Size limits: a frame that would pass them is given up whole.
  if (p.bytes + len > Limits::max_frame_bytes || over_held_limits(len, 1)) {
    remove_frame(id);
    if (next_id_ && !older(id, *next_id_)) need_sync_ = true;
    return expire(now_time);
  }

  // Store.
  p.last_arrival = now;
  if (!f.retransmission) p.sent_until = now;
  p.bytes += len;
  held_bytes_ += len;
  held_fragments_ += 1;
  if (f.parity) {
    p.parity.emplace(static_cast<uint8_t>(f.index), f.payload);
    if (!p.complete()) try_recover(id, f.index);
  } else {
    p.data.emplace(f.index, f.payload);
    if (p.parity_groups > 0) p.group_present[f.index % p.parity_groups] += 1;
    if (f.retransmission) {
      p.retransmitted += 1;
      nack_factor_ = std::max(nack_factor_ * 0.97, 1.0);
    } else if (f.index < p.requested.size() && p.requested[f.index]) {
      nack_factor_ = std::min(nack_factor_ * 1.3, kNackFactorMax);
    }
    if (p.parity_groups > 0 && !p.complete()) try_recover(id, f.index % p.parity_groups);
  }

  // Hand out what is ready, or see whether the head has run out of time.
  if (auto again = pending_.find(id); again != pending_.end() && again->second.complete()) return complete_frame();
  return expire(now_time);
}

void Assembler::try_recover(uint32_t id, uint64_t group) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingFrame& p = it->second;
  auto par = p.parity.find(static_cast<uint8_t>(group));
  if (par == p.parity.end()) return;
  const uint64_t n = p.parity_groups;
  const uint64_t members = group < p.count ? (p.count - group + n - 1) / n : 0;
  // Exactly one member must be missing; the per-group tally saves walking the group.
  if (uint64_t{p.group_present[group]} + 1 != members) return;

  std::optional<uint16_t> lost;
  std::vector<std::span<const uint8_t>> present;
  present.reserve(members - 1);
  for (uint64_t i = group; i < p.count; i += n) {
    auto d = p.data.find(static_cast<uint16_t>(i));
    if (d == p.data.end()) {
      lost = static_cast<uint16_t>(i);
    } else {
      present.emplace_back(d->second);
    }
  }
  if (!lost) return;
  auto rebuilt = proto::recover_missing_fragment(par->second, present);
  if (!rebuilt) return;
  const uint64_t len = rebuilt->size();
  if (over_held_limits(len, 1) || p.bytes + len > Limits::max_frame_bytes) return;
  p.data.emplace(*lost, std::move(*rebuilt));
  p.group_present[group] += 1;
  p.rebuilt += 1;
  p.bytes += len;
  held_bytes_ += len;
  held_fragments_ += 1;
}

std::vector<proto::MediaPayload> Assembler::complete_frame() {
  std::vector<proto::MediaPayload> out;
  if (!next_id_ || need_sync_) {
    // Start again at the oldest frame the decoder can start from; anything
    // older, and anything not yet known to be one, waits or goes.
    const auto h = oldest_sync_point();
    if (!h) return out;
    skip_to(*h, next_id_.has_value());
    move_head(*h);
    need_sync_ = false;
  } else {
    auto head = pending_.find(*next_id_);
    if (head == pending_.end() || !head->second.complete()) {
      // Give the head up early only for a frame that can be shown without it
      // and without anything between them. A frame built on the head (every
      // frame that names no older reference) would be given up with it, so the
      // head is waited for until its deadline instead: giving it up now would
      // only freeze the picture until the next keyframe.
      const uint32_t b = *next_id_;
      std::optional<uint32_t> e;
      for (const auto& [id, p] : pending_) {
        if (newer(id, b) && stands_without(id, p, b) && (!e || older(id, *e))) e = id;
      }
      if (e) {
        skip_to(*e, true);
        move_head(*e);
      }
    }
  }

  for (auto it = pending_.find(*next_id_); it != pending_.end(); it = pending_.find(*next_id_)) {
    const uint32_t g = *next_id_;
    // A frame built on one that was given up would decode into a broken
    // picture: wait for a frame the decoder can start from instead.
    if (depends_on_abandoned(g, it->second)) {
      need_sync_ = true;
      break;
    }
    if (!it->second.complete()) break;
    PendingFrame p = std::move(it->second);
    pending_.erase(it);
    held_bytes_ -= p.bytes;
    held_fragments_ -= p.data.size() + p.parity.size();
    next_id_ = g + 1;
    fragments_expected_ += static_cast<uint32_t>(p.count);
    fragments_lost_ += static_cast<uint32_t>(p.rebuilt + p.retransmitted);
    fragments_rebuilt_ += static_cast<uint32_t>(p.rebuilt);

    proto::Bytes joined;
    joined.reserve(p.bytes);
    for (const auto& [index, bytes] : p.data) joined.insert(joined.end(), bytes.begin(), bytes.end());

    const proto::FrameFacts facts{g, p.keyframe, p.timestamp, p.ack_requested, p.reference_id, p.layered};
    auto payload = proto::parse_media_payload(facts, joined);
    if (!payload) {
      // Lost without counting it as dropped: the decoder must start again at a sync frame.
      note_abandoned(g, g + 1);
      need_sync_ = true;
      break;
    }
    if (p.keyframe) {
      last_keyframe_id_ = g;
      abandoned_.clear();  // nothing after a keyframe refers to what came before it
    }
    frames_completed_ += 1;
    out.push_back(std::move(*payload));
  }
  return out;
}

void Assembler::move_head(uint32_t to) {
  if (next_id_ && newer(to, *next_id_)) note_abandoned(*next_id_, to);
  next_id_ = to;
}

void Assembler::note_abandoned(uint32_t first, uint32_t end) {
  if (abandoned_.size() == Limits::max_abandoned_runs) {
    // Out of room: join the two oldest runs. The frames handed out between
    // them then count as given up too, which at worst costs a resync.
    abandoned_[1].first = abandoned_[0].first;
    abandoned_.erase(abandoned_.begin());
  }
  abandoned_.push_back(IdRun{first, end});
}

bool Assembler::stands_without(uint32_t id, const PendingFrame& p, uint32_t from) const {
  if (p.keyframe) return true;
  const uint32_t ref = p.reference_id.value_or(id - 1);
  return older(ref, from);
}

bool Assembler::depends_on_abandoned(uint32_t id, const PendingFrame& p) const {
  if (p.keyframe) return false;
  // Without a reference id in the stream, a frame is built on the one before it.
  const uint32_t ref = p.reference_id.value_or(id - 1);
  return std::ranges::any_of(abandoned_, [&](const IdRun& r) { return diff(ref, r.first) >= 0 && diff(ref, r.end) < 0; });
}

std::vector<proto::MediaPayload> Assembler::expire(base::SessionTime now_time) {
  const double now = seconds(now_time);
  if (need_sync_) {
    // Sync frames that stopped arriving are hopeless.
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto& p = it->second;
      const uint32_t id = it->first;
      ++it;
      if (is_sync(p) && !p.complete() && now - p.last_arrival > kSyncGiveUp) remove_frame(id);
    }
    // Nothing at or before the oldest sync point can be decoded.
    const auto h = oldest_sync_point();
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto& p = it->second;
      const uint32_t id = it->first;
      ++it;
      if (!is_sync(p) && (!h || !newer(id, *h))) remove_frame(id);
    }
    std::erase_if(missing_, [&](const auto& m) { return !h || !newer(m.first, *h); });
    std::erase_if(frame_nacks_, [&](const auto& n) { return !missing_.contains(n.first); });
    return complete_frame();
  }

  if (!next_id_) return {};
  const uint32_t head = *next_id_;
  const double g = give_up_delay();
  if (auto it = pending_.find(head); it != pending_.end()) {
    const auto& p = it->second;
    if (p.complete()) return {};
    const double limit = is_sync(p) ? kSyncGiveUp : g;
    if (now - p.sent_until > limit) {
      evict();
      return complete_frame();
    }
    return {};
  }
  if (auto m = missing_.find(head); m != missing_.end() && now - m->second > g) {
    evict();
    return complete_frame();
  }
  return {};
}

void Assembler::evict() {
  need_sync_ = true;
  if (!next_id_) {
    if (const auto f = oldest_pending()) remove_frame(*f);
    return;
  }
  const uint32_t b = *next_id_;
  std::optional<uint32_t> e;
  for (const auto& [id, p] : pending_) {
    if (is_sync(p) && newer(id, b) && (!e || older(id, *e))) e = id;
  }
  if (e) {
    skip_to(*e, true);
    move_head(*e);
  } else {
    skip_to(std::nullopt, true);
    move_head(highest_id_ ? *highest_id_ + 1 : b);
  }
}

void Assembler::skip_to(std::optional<uint32_t> bound, bool count) {
  auto before = [&](uint32_t id) { return !bound || older(id, *bound); };
  std::vector<uint32_t> gone;
  for (const auto& [id, p] : pending_) {
    if (before(id)) gone.push_back(id);
  }
  for (const auto& [id, t] : missing_) {
    if (before(id) && !pending_.contains(id)) gone.push_back(id);
  }
  if (count) frames_dropped_ += static_cast<uint32_t>(gone.size());
  for (uint32_t id : gone) remove_frame(id);
  std::erase_if(frame_nacks_, [&](const auto& n) { return before(n.first); });
}

void Assembler::remove_frame(uint32_t id) {
  if (auto it = pending_.find(id); it != pending_.end()) {
    const PendingFrame& p = it->second;
    held_bytes_ -= p.bytes;
    held_fragments_ -= p.data.size() + p.parity.size();
    fragments_expected_ += static_cast<uint32_t>(p.count);
    fragments_lost_ += static_cast<uint32_t>(p.count - p.data.size() + p.rebuilt);
    fragments_rebuilt_ += static_cast<uint32_t>(p.rebuilt);
    pending_.erase(it);
  }
  missing_.erase(id);
  frame_nacks_.erase(id);
}

bool Assembler::needs_keyframe(base::SessionTime now_time) const {
  if (!need_sync_) return false;
  if (pending_.empty()) return true;
  const double now = seconds(now_time);
  for (const auto& [id, p] : pending_) {
    if (is_sync(p) && !p.complete() && now - p.last_arrival < kKeyframeQuiet) return false;
  }
  return true;
}

std::vector<NackRequest> Assembler::nack_list(base::SessionTime now_time) {
  std::vector<NackRequest> out;
  if (!highest_id_) return out;
  const double now = seconds(now_time);
  const uint32_t highest = *highest_id_;
  const double r1 = std::max(1.2 * rtt_, kMinRepeat);
  const double g = give_up_delay();
  auto oldest_first = [&](uint32_t a, uint32_t b) { return diff(a, highest) < diff(b, highest); };

  // Fragment requests.
  std::vector<uint32_t> ids;
  ids.reserve(pending_.size());
  for (const auto& [id, p] : pending_) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), oldest_first);
  for (uint32_t id : ids) {
    PendingFrame& p = pending_.at(id);
    if (p.complete()) continue;
    const double l = older(id, highest) ? kFirstNackOlder : kFirstNackNewest;
    const double m = is_sync(p) ? kSyncGiveUp : g;
    const double quiet = now - p.last_arrival;
    const bool due =
        quiet > nack_factor_ * l || (quiet > l && now - p.sent_until >= m - 1.5 * rtt_ - 0.01);
    if (!due) continue;
    if (p.nacks_sent >= request_limit(p) || (p.last_nack && now - *p.last_nack <= r1)) continue;

    std::vector<uint16_t> lost;
    auto held = p.data.begin();
    for (uint64_t i = 0; i < p.count; ++i) {
      if (held != p.data.end() && held->first == i) {
        ++held;
      } else {
        lost.push_back(static_cast<uint16_t>(i));
      }
    }
    if (lost.empty()) continue;
    p.last_nack = now;
    p.nacks_sent += 1;
    if (p.requested.size() < p.count) p.requested.resize(p.count, false);
    for (uint16_t i : lost) p.requested[i] = true;
    fragments_requested_ += static_cast<uint32_t>(lost.size());
    for (std::size_t start = 0; start < lost.size(); start += Limits::max_nack_indices) {
      const std::size_t end = std::min(lost.size(), start + Limits::max_nack_indices);
      out.push_back(NackRequest{id, std::vector<uint16_t>(lost.begin() + static_cast<std::ptrdiff_t>(start),
                                                          lost.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }

  // Whole-frame requests.
  ids.clear();
  for (const auto& [id, t] : missing_) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), oldest_first);
  for (uint32_t id : ids) {
    const double since = missing_.at(id);
    uint64_t sent = 0;
    bool due = false;
    if (auto n = frame_nacks_.find(id); n != frame_nacks_.end()) {
      if (n->second.sent >= Limits::max_requests) continue;
      sent = n->second.sent;
      due = now - n->second.last > r1;
    } else {
      due = now - since > nack_factor_ * kFirstFrameNack;
    }
    if (!due) continue;
    frame_nacks_[id] = FrameNack{now, sent + 1};
    fragments_requested_ += 1;
    out.push_back(NackRequest{id, {}});
  }
  return out;
}

std::optional<base::SessionTime> Assembler::next_deadline() const {
  if (!highest_id_) return std::nullopt;
  const uint32_t highest = *highest_id_;
  const double r1 = std::max(1.2 * rtt_, kMinRepeat);
  const double g = give_up_delay();
  std::optional<double> best;
  auto consider = [&](double t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& [id, p] : pending_) {
    if (p.complete() || p.nacks_sent >= request_limit(p)) continue;
    const double l = older(id, highest) ? kFirstNackOlder : kFirstNackNewest;
    const double m = is_sync(p) ? kSyncGiveUp : g;
    double t = std::min(p.last_arrival + nack_factor_ * l,
                        std::max(p.last_arrival + l, p.sent_until + m - 1.5 * rtt_ - 0.01));
    if (p.last_nack) t = std::max(t, *p.last_nack + r1);
    consider(t);
  }
  for (const auto& [id, since] : missing_) {
    if (auto n = frame_nacks_.find(id); n != frame_nacks_.end()) {
      if (n->second.sent < Limits::max_requests) consider(n->second.last + r1);
    } else {
      consider(since + nack_factor_ * kFirstFrameNack);
    }
  }
  if (!best) return std::nullopt;
  const double at = *best + kDeadlineSlack;
  if (at <= 0) return base::SessionTime{0};
  return base::SessionTime{static_cast<int64_t>(std::llround(at * 1e9))};
}

}  // namespace vt::client
