#pragma once
// Launch links: "vnc://[user[:password]@]host[:port][?name=...]" opens a VNC
// session; "vantrel://connect/ID" (scheme "selka" alike) connects to a saved
// computer. Pure functions; a malformed link gives none, never an error text.
// A link whose host, user, name or id holds a control or bidirectional
// formatting character (after percent-decoding) is malformed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vt/store/computer.h"

namespace vt::store {

struct LaunchUrl {
  enum class Kind : uint8_t { Vnc, Connect };
  Kind kind = Kind::Vnc;
  // Vnc
  std::string host;  // percent-decoded, not empty
  uint16_t port = kDefaultVncPort;
  std::optional<std::string> user;  // percent-decoded, absent when empty
  std::optional<std::string> name;  // percent-decoded, absent when blank
  // Connect
  std::string id;  // exactly as written

  bool operator==(const LaunchUrl&) const = default;
};

std::optional<LaunchUrl> parse_launch_url(std::string_view text);

// A copy of the matching saved computer (by id; or by host ignoring ASCII
// case and port), or for an unknown VNC target a new, unsaved VNC computer.
std::optional<Computer> resolve_launch_target(const LaunchUrl& url, std::span<const Computer> computers);

// An optional "+", decimal digits, value 0..65535.
std::optional<uint16_t> parse_port(std::string_view text);

// "%XX" becomes that byte, "+" a blank, everything else stays; then invalid
// UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The display name from a link's query: the value of the first "name="
// parameter, percent-decoded; none when that value is blank or there is none.
std::optional<std::string> launch_url_name(std::string_view query);

}  // namespace vt::store
