// Feeds hostile datagrams to a connection at every stage of its handshake:
// raw datagrams, sealed plaintexts under the host's real key (reaching the
// message decoder and the pairing answer), host handshake packets, and the
// local user's answers. Nothing may crash, and a connection with an error
// stays silent.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "vt/client/connection.h"
#include "vt/client/memory_trust_store.h"
#include "vt/selka_host/host_handshake.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);

  auto client_id = crypto::generate_keypair();
  auto host_id = crypto::generate_keypair();
  if (!client_id || !host_id) return 0;
  auto store = std::make_shared<client::MemoryTrustStore>();
  selka_host::HostOptions options;
  options.identity = *host_id;
  if (mode & 0x02) {
    options.paired_clients.insert(client_id->public_key);
    (void)store->trust(host_id->public_key, "Host");
  }
  options.reveal = (mode & 0x04) ? selka_host::RevealMode::Wrong : selka_host::RevealMode::Committed;
  selka_host::HostHandshake host(options);

  client::ConnectionParams p;
  p.identity = *client_id;
  p.trust_store = store;
  p.probe = (mode & 0x08) != 0;
  if (mode & 0x10) p.pinned_host_key = proto::Key32{};
  p.allow_other_key = (mode & 0x20) != 0;
  base::SessionTime now = std::chrono::seconds(1);
  client::Connection conn(std::move(p), now);

  auto exchange = [&] {
    for (int round = 0; round < 8; ++round) {
      auto out = conn.take_datagrams();
      if (out.empty()) break;
      for (const auto& d : out) {
        for (const auto& answer : host.receive(d)) conn.handle_datagram(answer, now);
      }
    }
    (void)conn.take_events();
  };
  if (mode & 0x01) exchange();

  // Chunks: one op byte, one length byte, then that many bytes.
  while (rest.size() >= 2) {
    uint8_t op = rest[0];
    std::size_t len = std::min<std::size_t>(rest[1], rest.size() - 2);
    auto body = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    now += std::chrono::milliseconds(7);
    bool dead_before = conn.error().has_value();
    switch (op & 0x03) {
      case 0:
        conn.handle_datagram(body, now);
        break;
      case 1:
        if (auto sealed = host.seal_raw(body)) conn.handle_datagram(*sealed, now);
        break;
      case 2:
        conn.answer_pairing(!body.empty() && (body[0] & 1), now);
        break;
      case 3:
        if (op & 0x04) {
          if (auto reveal = host.pairing_reveal()) conn.handle_datagram(*reveal, now);
        } else {
          conn.handle_datagram(host.refusal(body.empty() ? 0 : body[0]), now);
        }
        break;
    }
    auto out = conn.take_datagrams();
    auto events = conn.take_events();
    if (dead_before && (!out.empty() || !events.empty())) std::abort();
    if (op & 0x80) exchange();
  }
  return 0;
}
