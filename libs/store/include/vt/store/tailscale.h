#pragma once
// Tailscale records: the API credential with its stored JSON text and token
// request body, the device list reply and its order, the online rule and the
// date-time reader behind it, and devices as computers. Pure functions; no
// input or output.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vt/store/computer.h"
#include "vt/store/ip_address.h"
#include "vt/store/strict_json.h"

namespace vt::store {

struct Credential {
  struct Oauth {
    std::string client_id;
    std::string client_secret;
    bool operator==(const Oauth&) const = default;
  };
  struct ApiKey {
    std::string key;
    bool operator==(const ApiKey&) const = default;
  };
  std::variant<Oauth, ApiKey> value;
  bool operator==(const Credential&) const = default;
};

struct Device {
  std::string id;
  std::string name;  // dotted name, may end with a dot
  std::string hostname;
  std::optional<std::string> os;
  std::vector<std::string> addresses;
  std::optional<std::string> last_seen;  // date-time text
  std::optional<bool> connected_to_control;
  bool operator==(const Device&) const = default;
};

struct DevicesResponse {
  std::vector<Device> devices;
};

// A device counts as online when it was seen within this many seconds.
inline constexpr int64_t kDeviceOnlineWindowSeconds = 300;

// Compact JSON, "kind" first: {"kind":"oauth","clientId":…,"clientSecret":…}
// or {"kind":"apiKey","key":…}.
std::string credential_to_json(const Credential& credential);
JsonResult<Credential> credential_from_json(std::string_view text);

// "client_id={}&client_secret={}&grant_type=client_credentials".
std::string token_request_body(std::string_view client_id, std::string_view client_secret);
// Letters, digits and "-._~" kept, blank as "+", every other byte "%XX".
std::string form_url_encode(std::string_view text);

// The devices of a device list reply in device order at `now`, or the reader's
// fault as text ("... at line L column C").
std::expected<std::vector<Device>, std::string> parse_devices_response(std::string_view body, int64_t now);
JsonResult<Device> deserialize_device(JsonReader& reader);
JsonResult<DevicesResponse> deserialize_devices_response(JsonReader& reader);

// Seconds since 1970-01-01 00:00:00 UTC of an ISO 8601-like date-time
// ("2024-01-15T12:34:56Z", a blank for the T, "+02:00" zones, fractions
// ignored). Fields are not range-checked; arithmetic wraps in 64 bits.
std::optional<int64_t> parse_timestamp_seconds(std::string_view text);

bool device_is_online(const Device& d, int64_t now);
// (offline, lower-cased display name).
std::pair<bool, std::string> device_sort_key(const Device& d, int64_t now);
bool device_is_less(int64_t now, const Device& a, const Device& b);
// `hostname`, else the first label of `name` without its trailing dots.
std::string device_display_name(const Device& d);
// The first entry of `addresses` that is a dotted quad.
std::optional<std::string> device_first_ipv4(const Device& d);
Computer computer_from_device(const Device& d);
std::set<std::string> device_keys(const Device& d);
// Copies of the devices still to show: not this PC, matching no saved
// computer and no shown key, and of a desktop kind (or no `os`).
std::vector<Device> unsaved_tailscale_devices(std::span<const Device> devices, std::span<const Computer> computers,
                                              const std::set<std::string>& shown_keys,
                                              const std::optional<IpAddress>& own_tailnet_v4);

}  // namespace vt::store
