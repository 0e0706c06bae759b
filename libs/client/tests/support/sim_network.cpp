/*
 * Simulates a viewer's assembler receiving a real HEVC stream from a host over simulated lossy
 * links on one discrete-event clock. run_session repeatedly advances to the earliest pending event
 * (a frame to encode, a queued fragment send, a link delivery, the assembler's deadline or a
 * periodic tick). It then handles them in a fixed order: host sends, viewer receives and asks for
 * retransmissions, host retransmits, keyframe requests, then deadline and tick work. What it
 * observes goes into the SessionResult.
 */
#include "sim_network.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "vt/proto/messages.h"

namespace vt::test {

// Seconds to integer nanoseconds, rounded: 1.5 becomes 1'500'000'000.
base::SessionTime at(double seconds) { return base::SessionTime{static_cast<int64_t>(std::llround(seconds * 1e9))}; }

SessionResult run_session(const std::vector<AccessUnit>& stream, const SessionOptions& o) {
  SessionResult r;
  // Each link takes its own seed derived from the session seed, so the three random streams differ
  // yet repeat for the same seed.
  SimLink<proto::Bytes> down(o.down, o.seed * 2 + 1);  // whole datagrams, as encoded on the wire
  SimLink<client::NackRequest> up(o.up, o.seed * 2 + 2);
  SimLink<bool> keyframe_up(o.up, o.seed * 2 + 3);
  std::size_t unit = 0;  // the host's position in the stream
  bool keyframe_wanted = false;
  client::Assembler& a = r.assembler;
  // The owner writes its measured round trip; here it is known.
  a.set_rtt(o.down.delay + o.up.delay + (o.down.jitter + o.up.jitter) / 2);

  // Ties in time are broken by push order, so fragments scheduled for the same instant leave in
  // the order they were queued.
  struct Send {
    double at;
    uint64_t seq;
    proto::VideoFragment fragment;
    bool first;
    bool operator>(const Send& other) const { return at != other.at ? at > other.at : seq > other.seq; }
  };
  // std::greater makes this a min-heap: top() is the earliest send.
  std::priority_queue<Send, std::vector<Send>, std::greater<>> host;
  uint64_t seq = 0;
  std::map<uint32_t, std::vector<proto::VideoFragment>> sent_frames;  // kept for retransmission

  const double start = 1.0;
  const double interval = 1.0 / o.fps;
  int next_frame = 0;
  uint32_t last_keyframe = 0;
  int since_keyframe = 0;
  double next_tick = start;
  std::optional<double> deadline;
  double now = start;

  // Records the released frames with the assembler's need-sync state from before the call, updates
  // the peaks of held bytes, pending and missing frames, and adds a drop entry only when the
  // dropped count changes.
  auto take = [&](std::vector<proto::MediaPayload> out, double when, bool need_sync_before) {
    for (auto& p : out) r.frames.push_back(OutputFrame{when, need_sync_before, std::move(p)});
    r.max_held_bytes = std::max(r.max_held_bytes, a.held_bytes());
    r.max_pending = std::max(r.max_pending, a.pending_frames());
    r.max_missing = std::max(r.max_missing, a.missing_frames());
    if (r.drops.empty() ? a.frames_dropped() > 0 : a.frames_dropped() != r.drops.back().second) {
      r.drops.emplace_back(when, a.frames_dropped());
    }
  };
  std::set<std::pair<uint32_t, uint16_t>> arrived;  // data fragments that reached the viewer

  auto send_nacks = [&] {
    for (auto& n : a.nack_list(at(now))) {
      // A request counts as needless when it asks for a whole frame that already arrived, or for
      // any index already received.
      bool needless = n.indices.empty() && r.first_arrival.contains(n.frame_id);
      for (uint16_t i : n.indices) needless = needless || arrived.contains({n.frame_id, i});
      if (needless) r.needless_nacks.push_back(NackRecord{now, n});
      r.nacks.push_back(NackRecord{now, n});
      up.send(std::move(n), now);
    }
    if (auto d = a.next_deadline()) {
      // The nanosecond deadline is moved at least 0.1 ms past now, so a deadline already due
      // cannot stall the clock; it replaces the held one only if earlier.
      const double t = std::max(static_cast<double>(d->count()) / 1e9, now + 1e-4);
      if (!deadline || t < *deadline) deadline = t;
    }
  };

  // Covers all frames plus `linger` seconds for retransmission and expiry: 240 frames at 60 fps
  // from 1.0 run to 5.0 + linger.
  const double end = start + o.frames * interval + o.linger;
  while (now <= end) {
    // The next event on the simulated clock.
    double next = next_tick;
    if (next_frame < o.frames) next = std::min(next, start + next_frame * interval);
    if (!host.empty()) next = std::min(next, host.top().at);
    if (auto t = down.next_time()) next = std::min(next, *t);
    if (auto t = up.next_time()) next = std::min(next, *t);
    if (auto t = keyframe_up.next_time()) next = std::min(next, *t);
    if (deadline) next = std::min(next, *deadline);
    // The clock never moves backwards, even if an event lies before now.
    now = std::max(now, next);

    // The host encodes a frame and queues its fragments, paced over 80% of the interval.
    while (next_frame < o.frames && start + next_frame * interval <= now) {
      if (keyframe_wanted) {
        while (!stream[unit % stream.size()].keyframe) ++unit;
        keyframe_wanted = false;
      }
      const AccessUnit& au = stream[unit % stream.size()];
      FrameHeader h;
      // Frame ids count from first_id; from frame jump_at on they are shifted by jump_by, and a
      // negative jump_at turns the shift off.
      h.frame_id = o.first_id + static_cast<uint32_t>(next_frame) + (next_frame >= o.jump_at && o.jump_at >= 0 ? o.jump_by : 0);
      // Timestamps advance about 1/60 s in nanoseconds per frame, whatever the fps.
      h.timestamp = static_cast<uint64_t>(next_frame) * 16'666'667ull + 1;
      h.keyframe = au.keyframe;
      if (au.keyframe) {
        last_keyframe = h.frame_id;
        since_keyframe = 0;
      } else if (o.reference_every > 0 && ++since_keyframe % o.reference_every == 0) {
        h.reference_id = last_keyframe;
      }
      auto fragments = fragment_frame(h, single_payload(au), o.fragment_size, o.parity_groups);
      const double frame_time = start + next_frame * interval;
      // Sends are spread evenly over 80% of the interval: at 60 fps with 10 fragments, each leaves
      // about 1.33 ms after the one before.
      const double step = interval * 0.8 / static_cast<double>(fragments.size());
      for (std::size_t i = 0; i < fragments.size(); ++i) {
        host.push(Send{frame_time + static_cast<double>(i) * step, seq++, fragments[i], true});
      }
      sent_frames[h.frame_id] = std::move(fragments);
      // Only 240 frames stay available for retransmission; the smallest frame id is erased first.
      if (sent_frames.size() > 240) sent_frames.erase(sent_frames.begin());
      r.sent_ids.push_back(h.frame_id);
      r.unit_of[h.frame_id] = unit % stream.size();
      ++unit;
      ++next_frame;
    }
    while (!host.empty() && host.top().at <= now) {
      Send s = host.top();
      host.pop();
      if (s.first) {
        ++r.fragments_sent;
        if (!s.fragment.parity) ++r.data_fragments_sent;
        // drop_first loses only first transmissions; they count as sent but never reach the link,
        // while retransmissions always do.
        if (o.drop_first && o.drop_first(s.fragment)) continue;
      } else {
        ++r.fragments_resent;
      }
      down.send(proto::encode_message(proto::ControlMessage{std::move(s.fragment)}), now);
    }

    // The viewer receives; like its connection, it asks for what is due after every fragment.
    while (auto datagram = down.pop_due(now)) {
      auto message = proto::decode_message(*datagram);
      // Anything that does not decode as a video fragment is counted as undecodable and skipped.
      auto* f = message ? std::get_if<proto::VideoFragment>(&*message) : nullptr;
      if (!f) {
        ++r.undecodable;
        continue;
      }
      ++r.fragments_delivered;
      if (!r.first_arrival.contains(f->frame_id)) r.first_arrival[f->frame_id] = now;
      if (!f->retransmission) r.last_arrival[f->frame_id] = now;
      if (!f->parity) arrived.insert({f->frame_id, f->index});
      // need_sync is read before insertion, so output frames record the assembler's state as the
      // fragment arrived.
      const bool before = a.need_sync();
      take(a.insert_fragment(*f, at(now)), now, before);
      send_nacks();
    }

    // The host answers requests.
    while (auto req = up.pop_due(now)) {
      // With retransmission off, requests are read and discarded; requests for frames no longer
      // kept are ignored as well.
      if (!o.retransmit) continue;
      auto it = sent_frames.find(req->frame_id);
      if (it == sent_frames.end()) continue;
      for (const auto& frag : it->second) {
        if (frag.parity) continue;
        // An empty index list asks for every data fragment of the frame; otherwise binary_search
        // needs the indices sorted.
        if (!req->indices.empty() && !std::binary_search(req->indices.begin(), req->indices.end(), frag.index)) {
          continue;
        }
        auto copy = frag;
        copy.retransmission = true;
        host.push(Send{now, seq++, std::move(copy), false});
      }
    }

    while (keyframe_up.pop_due(now)) keyframe_wanted = true;

    // The connection's deadline and tick work.
    if (deadline && now >= *deadline) {
      // The deadline is cleared before send_nacks, which may set a new one.
      deadline.reset();
      send_nacks();
      const bool before = a.need_sync();
      take(a.expire(at(now)), now, before);
    }
    if (now >= next_tick) {
      // Ticks stay on a fixed grid of `tick` seconds from start, not from the moment they ran.
      next_tick += o.tick;
      const bool before = a.need_sync();
      take(a.expire(at(now)), now, before);
      send_nacks();
      if (a.needs_keyframe(at(now))) {
        ++r.keyframe_wanted_ticks;
        // Requests to the host go out at most once per 50 ms, while every tick that wants a
        // keyframe is counted.
        if (o.answer_keyframe_requests && (r.keyframe_requests.empty() || now - r.keyframe_requests.back() >= 0.05)) {
          r.keyframe_requests.push_back(now);
          keyframe_up.send(true, now);
        }
      }
    }
  }
  return r;
}

}  // namespace vt::test
