#pragma once
// Keeping saved computers in step with what discovery sees, and choosing the
// discovered own-protocol services that may be a saved computer saved without
// its DNS-SD name. Pure functions; the caller saves and probes.
#include <span>
#include <string>
#include <vector>

#include "vt/store/computer.h"
#include "vt/store/directory.h"

namespace vt::store {

// Updated copies (library order) of the computers whose DNS-SD service now
// tells a new tailnet address, that the host service runs, its platform or
// its LAN address. Never clears a field.
std::vector<Computer> refresh_from_discovery(const DirectorySnapshot& snapshot, std::span<const Computer> computers);

struct ProbeTarget {
  std::string computer_id;
  std::string service_name;
  std::string endpoint;  // "a.b.c.d:port" or "[v6]:port"
  bool operator==(const ProbeTarget&) const = default;
};

// Pairs of (saved computer with a valid host key and no DNS-SD name, unclaimed
// discovered Selka service with an address); computers in library order,
// services in name order.
std::vector<ProbeTarget> probe_targets(const DirectorySnapshot& snapshot, std::span<const Computer> computers);

}  // namespace vt::store
