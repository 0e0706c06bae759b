#pragma once
// An established `Connection` and the Selka test host joined by a simulated
// network on a simulated clock. Datagrams travel through `SimLink`s (loss,
// delay, jitter); the connection is ticked at its own deadlines; the host
// sends a frame every 1 / fps seconds once the client asked for the stream,
// and ticks its transfers every 10 ms. Times are seconds of session time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim_network.h"
#include "vt/client/connection.h"
#include "vt/client/memory_trust_store.h"
#include "vt/selka_host/host_handshake.h"
#include "vt/selka_host/host_stream.h"

namespace vt::test {

struct LinkSetup {
  uint64_t seed = 1;
  LinkOptions down;  // host to client
  LinkOptions up;    // client to host
  selka_host::StreamOptions stream;
  client::StreamParams params;
  bool audio = false;
  std::optional<bool> privacy_mode;
  std::optional<std::filesystem::path> download_dir;
  double fps = 0;        // frames per second once streaming (0: the test sends frames itself)
  double start = 1.0;    // session time of the connection's construction
  bool establish = true; // run until established (and the host has proven itself)
  bool probe = false;    // a probe-mode connection
};

// A frame source of small synthetic frames (a valid payload with 3 kB of data,
// a keyframe every `keyint` frames and when asked for).
selka_host::FrameSource synthetic_frames(std::size_t bytes = 3000, int keyint = 60);

class ConnectionLink {
 public:
  ConnectionLink(LinkSetup setup, selka_host::FrameSource source);

  // Runs the simulated clock up to `until` (seconds).
  void run_until(double until);
  void run_for(double seconds) { run_until(now + seconds); }
  // Moves the clock to `t` without running anything due before it (a held-up thread).
  void jump_to(double t) { now = t; }
  // Calls `f` on the connection at the current time, then takes what it queued.
  void act(const std::function<void(client::Connection&, base::SessionTime)>& f);
  // Sends host datagrams to the client through the down link.
  void host_send(const std::vector<proto::Bytes>& datagrams);
  void host_send(proto::Bytes datagram) { host_send(std::vector<proto::Bytes>{std::move(datagram)}); }
  // The fragments of the host's next frame, through the down link (`drop` filters first transmissions).
  void send_frame();

  base::SessionTime session_now() const { return at(now); }
  uint64_t now_ns() const { return base::wire_nanos(at(now)); }

  template <typename T>
  std::vector<const T*> events_of() const {
    std::vector<const T*> out;
    for (const auto& e : events)
      if (const T* v = e.get_if<T>()) out.push_back(v);
    return out;
  }
  template <typename T>
  std::vector<const T*> client_messages() const {
    std::vector<const T*> out;
    for (const auto& m : host->messages())
      if (const T* v = std::get_if<T>(&m)) out.push_back(v);
    return out;
  }
  std::vector<double> event_times_of(std::size_t kind) const;

  double now = 0;
  LinkSetup setup;
  std::shared_ptr<client::MemoryTrustStore> store;
  crypto::KeyPair client_identity;
  crypto::KeyPair host_identity;
  std::unique_ptr<selka_host::HostHandshake> host;
  std::unique_ptr<selka_host::HostStream> stream;
  std::unique_ptr<client::Connection> conn;
  SimLink<proto::Bytes> down;
  SimLink<proto::Bytes> up;
  std::vector<client::SessionEvent> events;
  std::vector<double> event_times;
  bool host_silent = false;  // the host receives but sends nothing
  bool busy_loop = false;    // the connection asked for a tick at the same instant again and again
  std::function<bool(const proto::VideoFragment&)> drop;  // first transmissions to lose on purpose
  uint64_t fragments_dropped = 0;

 private:
  void collect();
  double next_frame_at_ = 0;
  double next_host_tick_ = 0;
};

}  // namespace vt::test
