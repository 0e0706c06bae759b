#pragma once
// The host probe: does the host at an address answer the Selka handshake with
// the expected key, and does this PC's trust store already accept it?
//
// Runs one probe-mode `Connection` on the caller's thread with a UDP socket of
// its own, until the host proves its key (success: the host gets a `Goodbye`),
// the connection fails, or the time limit passes. It never pairs, never asks
// for a stream and writes nothing to the trust store. Blocks the caller for at
// most about the timeout; several probes may run at once on different threads.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "vt/crypto/keys.h"
#include "vt/crypto/trust.h"
#include "vt/net/socket_address.h"
#include "vt/proto/wire.h"

namespace vt::client {

// The time limit the application gives each probe.
inline constexpr std::chrono::milliseconds kDefaultProbeTimeout{2000};

// The address that answered with `expected_host_key` (only the first resolved
// address of `address_text` is tried), or none for every kind of failure.
std::optional<net::SocketAddress> probe_host(std::string_view address_text, const proto::Key32& expected_host_key,
                                             const crypto::KeyPair& identity,
                                             std::shared_ptr<crypto::TrustStore> trust_store,
                                             std::chrono::milliseconds timeout);

}  // namespace vt::client
