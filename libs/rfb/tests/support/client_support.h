#pragma once
// An `RfbClient` for tests, connected and started the way the VNC session
// does it (a sink, then `start`), with its events in a channel the test reads.
#include <expected>
#include <stop_token>
#include <utility>

#include "vt/base/channel.h"
#include "vt/rfb/client.h"

namespace vt::rfb {

struct TestClient : RfbClient {
  TestClient(RfbClient client, base::Receiver<RfbEvent> received)
      : RfbClient(std::move(client)), events(std::move(received)) {}
  // Everything the client reported, in order; the last item is `Disconnected`.
  base::Receiver<RfbEvent> events;
};

inline std::expected<TestClient, RfbError> connect_client(const RfbConfig& config, std::stop_token stop = {}) {
  auto [tx, rx] = base::channel<RfbEvent>();
  auto client = RfbClient::connect(config, [tx = std::move(tx)](RfbEvent ev) { tx.send(std::move(ev)); }, stop);
  if (!client) return std::unexpected(std::move(client.error()));
  if (auto started = client->start(); !started) return std::unexpected(std::move(started.error()));
  return TestClient(std::move(*client), std::move(rx));
}

}  // namespace vt::rfb
