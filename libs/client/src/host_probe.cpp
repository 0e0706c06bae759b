/*
 * Checks whether a host answers with an expected key. The first resolved address is dialled over
 * UDP, and a Connection in probe mode is driven by hand until it reports that host key, closes, or
 * the timeout passes. Each turn of the loop sends what the connection queued and reads its events.
 * It then waits on the socket until the sooner of the overall deadline and the connection's own
 * next deadline, feeds in any datagram received, and ticks the connection. The address is returned
 * only when the key matched.
 */
#include "vt/client/host_probe.h"

#include <algorithm>
#include <vector>

#include "vt/base/clock.h"
#include "vt/client/connection.h"
#include "vt/client/host_resolve.h"
#include "vt/client/session_config.h"
#include "vt/net/udp_socket.h"

namespace vt::client {

std::optional<net::SocketAddress> probe_host(std::string_view address_text, const proto::Key32& expected_host_key,
                                             const crypto::KeyPair& identity,
                                             std::shared_ptr<crypto::TrustStore> trust_store,
                                             std::chrono::milliseconds timeout) {
  auto resolved = resolve_endpoint(address_text);
  if (!resolved || resolved->empty()) return std::nullopt;
  const net::SocketAddress address = resolved->front();
  auto socket = net::UdpSocket::connect_to(address);
  if (!socket) return std::nullopt;

  base::SessionClock clock;
  ConnectionParams params;
  params.peer_addr = address;
  params.device_name = "Vantrel";
  params.host_name = "";
  params.trust_store = std::move(trust_store);
  params.identity = identity;
  params.stream = StreamParams{};
  params.pinned_host_key = expected_host_key;
  params.allow_other_key = false;
  params.probe = true;
  params.audio = false;
  Connection connection(std::move(params), clock.now());
  const base::SessionTime deadline = clock.now() + std::chrono::duration_cast<base::SessionTime>(timeout);

  std::optional<net::SocketAddress> result;
  bool done = false;
  std::vector<uint8_t> buffer(net::kReceiveBufferBytes);
  while (!done) {
    for (auto& d : connection.take_datagrams()) {
      (*socket)->send(d);
      connection.recycle_datagram(std::move(d));
    }
    for (const auto& event : connection.take_events()) {
      if (const auto* key = event.get_if<SessionEvent::HostKey>(); key && key->key == expected_host_key) {
        result = address;
        done = true;
        break;
      }
      if (event.is<SessionEvent::Closed>()) {
        done = true;
        break;
      }
    }
    if (done) break;
    auto now = clock.now();
    if (now >= deadline) break;

    auto until = deadline;
    if (auto next = connection.next_deadline(); next && *next < until) until = *next;
    // The wait is rounded up and kept at least 1 ms, so a remaining 0.3 ms becomes a 1 ms wait
    // rather than a zero timeout.
    auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(1));
    (*socket)->set_receive_timeout(wait);
    auto r = (*socket)->receive(buffer);
    if (r.status == net::UdpSocket::RecvStatus::Datagram) {
      connection.handle_datagram(std::span<const uint8_t>(buffer.data(), r.size), clock.now());
    }
    connection.tick(clock.now());
  }

  // Only a matched probe on a connection without error is closed, and the datagrams that close
  // queues are flushed before returning.
  if (result && !connection.error()) {
    // Said goodbye the way a session closes a connection, so the host drops its state at once.
    connection.close(clock.now());
    for (const auto& d : connection.take_datagrams()) (*socket)->send(d);
  }
  return result;
}

}  // namespace vt::client
