// An established connection under hostile host messages, interleaved with its
// ticks and its owner's commands: raw plaintexts sealed under the host's real
// key reach every message handler; time moves in steps of up to 2.55 s so the
// timers, silence rules and statistics run. Nothing may crash, the bounded
// rings stay bounded, a live connection always has a deadline, and a dead one
// stays silent.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "vt/client/connection.h"
#include "vt/client/memory_trust_store.h"
#include "vt/selka_host/host_handshake.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto client_id = crypto::generate_keypair();
  auto host_id = crypto::generate_keypair();
  if (!client_id || !host_id) return 0;
  auto store = std::make_shared<client::MemoryTrustStore>();
  (void)store->trust(host_id->public_key, "Host");
  selka_host::HostOptions options;
  options.identity = *host_id;
  options.paired_clients.insert(client_id->public_key);
  selka_host::HostHandshake host(options);

  client::ConnectionParams p;
  p.identity = *client_id;
  p.trust_store = store;
  p.probe = size > 0 && data[0] == 0xFF;
  base::SessionTime now = std::chrono::seconds(1);
  client::Connection conn(std::move(p), now);
  for (int round = 0; round < 4; ++round) {
    auto out = conn.take_datagrams();
    for (const auto& d : out)
      for (const auto& answer : host.receive(d)) conn.handle_datagram(answer, now);
  }
  (void)conn.take_events();
  if (conn.state() != client::ConnectionState::Established) std::abort();

  // Chunks: one op byte, one length byte, then that many bytes.
  std::span<const uint8_t> rest(data, size);
  uint32_t input_id = 0xFFFFFFF0u;
  while (rest.size() >= 2) {
    uint8_t op = rest[0];
    std::size_t len = std::min<std::size_t>(rest[1], rest.size() - 2);
    auto body = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    bool dead_before = conn.error().has_value();
    uint32_t arg = body.size() >= 4 ? (uint32_t{body[0]} << 24 | uint32_t{body[1]} << 16 | uint32_t{body[2]} << 8 |
                                       body[3])
                                    : len;
    switch (op & 0x0F) {
      case 0:
      case 1:
      case 2:
      case 3:
        if (auto sealed = host.seal_raw(body)) conn.handle_datagram(*sealed, now);
        break;
      case 4:
        now += std::chrono::milliseconds(10 * len);
        if (auto deadline = conn.next_deadline(); deadline && *deadline <= now) conn.tick(now);
        break;
      case 5:
        now += std::chrono::milliseconds(len);
        conn.tick(now);
        break;
      case 6:
        conn.queue_input(input_id++, proto::WireInputEvent::Pointer{uint16_t(arg), uint16_t(arg >> 16), 0}, now);
        break;
      case 7:
        conn.queue_clipboard_marker(input_id++, now);
        break;
      case 8:
        conn.paste_clipboard(std::string(body.begin(), body.end()), input_id - 1 - (op >> 4), now);
        break;
      case 9:
        conn.frame_presented(arg);
        break;
      case 10:
        conn.schedule_stream_restart(now);
        break;
      case 11:
        conn.request_cursor_image(arg, now);
        break;
      case 12:
        conn.set_front_window_tracking((op & 0x10) != 0, now);
        break;
      case 13:
        conn.send_report_now(now);
        break;
      case 14:
        conn.send_clipboard_image(proto::Bytes(body.begin(), body.end()), now);
        break;
      case 15:
        conn.cancel_transfer(arg, now);
        break;
    }
    // Let the host's side see what the client sent (acknowledgements, requests).
    auto out = conn.take_datagrams();
    auto events = conn.take_events();
    if (dead_before && (!out.empty() || !events.empty())) std::abort();
    for (const auto& d : out) (void)host.receive(d);
    if (conn.input_ring().size() > client::InputLimits::max_unacknowledged + 1024) std::abort();
    if (conn.frames_awaiting_ack() > client::ConnectionLimits::max_ack_ring) std::abort();
    if (!conn.error() && !conn.next_deadline()) std::abort();
  }
  return 0;
}
