#pragma once
// What a connection needs from a saved computer: the ordered candidate
// addresses of both protocols, the VNC picture qualities, the host key, and
// the platform learned from discovery. Pure functions of the record (or
// changes to the record passed in); none saves the library.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/store/computer.h"

namespace vt::store {

// One VNC candidate: a host text (IPv6 without brackets) and a TCP port.
struct HostPort {
  std::string host;
  uint16_t port = kDefaultVncPort;
  bool operator==(const HostPort&) const = default;
};

using HostKey = std::array<uint8_t, 32>;

struct OptionalPort {
  std::string host;
  std::optional<uint16_t> port;  // only when the text plainly gives one
  bool operator==(const OptionalPort&) const = default;
};

// None for a blank text; else the host and the port the text names, if any
// (plain decimal after the last ":", and a bracketed host or a single colon).
std::optional<OptionalPort> split_optional_port(std::string_view text);

// Own-protocol candidates "host:port" ("[v6]:port"), no two equal ignoring
// ASCII case: the discovery candidate, the typed host, the LAN and the tailnet
// address, each of the last three with `streamPort`.
std::vector<std::string> selka_endpoints(const Computer& c, const std::optional<std::string>& discovered);

// VNC candidates: the discovery entry, the typed host (with its port, else
// `port`), the LAN address (only with a `bonjourName`) and the tailnet address
// with `port`; no empty host, no repeat of host (ASCII case ignored) and port.
std::vector<HostPort> vnc_endpoints(const Computer& c, const std::optional<HostPort>& discovered);

// Picture quality codes (0 full colour, 1 16-bit) by candidate position.
std::vector<uint8_t> session_quality_order(const Computer& c);

// The 32 bytes of `hostKey` when it is exactly 64 hexadecimal digits.
std::optional<HostKey> host_key_bytes(const Computer& c);
// `hostKey` = 64 lower-case hexadecimal digits of `key`.
void set_host_key(Computer& c, const HostKey& key);

// The platform of a DNS-SD TXT "p" value: trimmed, ASCII case ignored, "mac"
// or "win".
std::optional<HostPlatform> parse_platform(const std::optional<std::string>& text);
std::optional<HostPlatform> parse_platform(std::string_view text);
// Records a learned platform; a Windows host (or a change from Windows to Mac)
// turns the Control/Command swap off.
void set_host_platform(Computer& c, HostPlatform p);

// What the computer editor needs before it can save.
bool computer_is_complete(const Computer& c);

// "host:port", the host in brackets when it is an IPv6 address as a whole
// (with or without a zone: "[fe80::1%eth0]:5960").
std::string endpoint_text(std::string_view host, uint16_t port);

}  // namespace vt::store
