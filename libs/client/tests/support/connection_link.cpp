/*
 * Runs a client Connection against an in-process host handshake and stream over two simulated
 * links, one per direction, on one simulated clock in seconds. The constructor pairs fresh
 * identities both ways and, if asked, steps time until the client reports Established. run_until
 * jumps to the earliest pending event, delivers due datagrams both ways, ticks client and host,
 * and emits frames. collect follows every client call so its datagrams and events are stamped with
 * the current time.
 */
#include "connection_link.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vt/base/random.h"

namespace vt::test {

namespace {

crypto::KeyPair keys() {
  auto k = crypto::generate_keypair();
  // A failed key generation aborts the test process instead of leaving a half-built link.
  if (!k) std::abort();
  return *k;
}

// Nanosecond count to seconds, e.g. 1500000000 becomes 1.5.
double seconds_of(base::SessionTime t) { return static_cast<double>(t.count()) / 1e9; }

}  // namespace

selka_host::FrameSource synthetic_frames(std::size_t bytes, int keyint) {
  // Held by shared_ptr so every copy of the returned source advances one shared frame index.
  auto counter = std::make_shared<int>(0);
  return [counter, bytes, keyint](bool keyframe_wanted) {
    int i = (*counter)++;
    // With keyint 30, frames 0, 30 and 60 are keyframes, plus any frame the host asks for.
    bool keyframe = keyframe_wanted || i % keyint == 0;
    proto::Bytes nal(bytes);
    // Bytes depend on frame index and position, wrapping at 256, so successive frames differ.
    for (std::size_t k = 0; k < nal.size(); ++k) nal[k] = static_cast<uint8_t>(i * 7 + k);
    proto::WireWriter w;
    w.put_u32(static_cast<uint32_t>(nal.size()));
    w.put_bytes(nal);
    return selka_host::EncodedFrame{proto::encode_media_body(proto::SinglePayload{{}, w.take()}), keyframe, false};
  };
}

ConnectionLink::ConnectionLink(LinkSetup s, selka_host::FrameSource source)
    : setup(std::move(s)),
      store(std::make_shared<client::MemoryTrustStore>()),
      client_identity(keys()),
      host_identity(keys()),
      down(setup.down, setup.seed * 2 + 1),
      up(setup.up, setup.seed * 2 + 2) {
  selka_host::HostOptions options;
  options.identity = host_identity;
  // The host accepts this client only because its key is pre-paired here, mirroring the store
  // trusting the host key.
  options.paired_clients.insert(client_identity.public_key);
  host = std::make_unique<selka_host::HostHandshake>(options);
  stream = std::make_unique<selka_host::HostStream>(*host, setup.stream, std::move(source));
  (void)store->trust(host_identity.public_key, "Mac");

  client::ConnectionParams p;
  p.peer_addr = net::SocketAddress::v4({127, 0, 0, 1}, 5960);
  p.device_name = "Test PC";
  p.host_name = "Mac";
  p.download_dir = setup.download_dir;
  p.trust_store = store;
  p.identity = client_identity;
  p.stream = setup.params;
  p.viewport_width = 1280;
  p.viewport_height = 800;
  p.audio = setup.audio;
  p.privacy_mode = setup.privacy_mode;
  p.probe = setup.probe;
  now = setup.start;
  // Collect at once so datagrams queued during construction enter the up link.
  conn = std::make_unique<client::Connection>(std::move(p), at(now));
  collect();
  next_host_tick_ = now;
  next_frame_at_ = now;
  if (setup.establish) {
    while (now < setup.start + 2 && conn->state() != client::ConnectionState::Established) run_for(0.001);
    // A first sealed message proves the host.
    host_send(stream->message(proto::ClipboardAck{}));
    // Gives the sealed message 50 ms to reach the client.
    run_for(0.05);
  }
}

void ConnectionLink::collect() {
  for (auto& d : conn->take_datagrams()) up.send(std::move(d), now);
  for (auto& e : conn->take_events()) {
    events.push_back(std::move(e));
    // Kept index-aligned with events for event_times_of.
    event_times.push_back(now);
  }
}

void ConnectionLink::act(const std::function<void(client::Connection&, base::SessionTime)>& f) {
  f(*conn, at(now));
  collect();
}

void ConnectionLink::host_send(const std::vector<proto::Bytes>& datagrams) {
  if (host_silent) return;
  for (const auto& d : datagrams) down.send(d, now);
}

void ConnectionLink::send_frame() {
  auto sealed = stream->next_frame(now_ns());
  // A silent host still advances its stream; only delivery is suppressed.
  if (sealed.empty() || host_silent) return;
  const auto& fragments = stream->last_frame();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Fragments match sealed datagrams by index; sealed entries beyond the fragment list are
    // always sent.
    if (drop && i < fragments.size() && drop(fragments[i])) {
      ++fragments_dropped;
      continue;
    }
    down.send(sealed[i], now);
  }
}

void ConnectionLink::run_until(double until) {
  double last_tick_at = -1;
  int same_instant = 0;
  while (true) {
    double t = std::numeric_limits<double>::infinity();
    auto deadline = conn->next_deadline();
    if (deadline) t = std::min(t, seconds_of(*deadline));
    if (auto d = down.next_time()) t = std::min(t, *d);
    if (auto u = up.next_time()) t = std::min(t, *u);
    if (setup.fps > 0 && stream->streaming()) t = std::min(t, next_frame_at_);
    t = std::min(t, next_host_tick_);
    if (t > until) break;
    // Never moves time backward when a deadline is already past.
    now = std::max(now, t);

    while (auto d = down.pop_due(now)) {
      conn->handle_datagram(*d, at(now));
      collect();
    }
    while (auto u = up.pop_due(now)) {
      auto answers = stream->receive(*u, now_ns());
      host_send(answers);
    }
    deadline = conn->next_deadline();
    if (deadline && *deadline <= at(now)) {
      // More than 100 ticks at one instant marks busy_loop and pushes time 1 ms ahead so the loop
      // can progress.
      if (last_tick_at == now && ++same_instant > 100) {
        busy_loop = true;
        now += 0.001;
      }
      last_tick_at = now;
      conn->tick(at(now));
      collect();
    }
    if (setup.fps > 0 && stream->streaming() && next_frame_at_ <= now) {
      send_frame();
      // A late frame resets the schedule to now rather than bursting to catch up, e.g. fps 30, due
      // 1.0, now 1.2 gives 1.2.
      next_frame_at_ = std::max(next_frame_at_ + 1.0 / setup.fps, now);
    }
    if (next_host_tick_ <= now) {
      host_send(stream->tick(now_ns()));
      // Host ticks every 10 ms, which also keeps t finite so the loop ends.
      next_host_tick_ = now + 0.01;
    }
  }
  // The clock always ends at least at until, even with nothing pending.
  now = std::max(now, until);
}

std::vector<double> ConnectionLink::event_times_of(std::size_t kind) const {
  std::vector<double> out;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].index() == kind) out.push_back(event_times[i]);
  return out;
}

}  // namespace vt::test
