#pragma once
// One saved computer of the library: how to reach it, how to connect to it and
// its per-computer session preferences.
//
// A `Computer` is a plain value (no locks, no identity beyond `id`); every
// holder works on its own copy. The field order below is the order of the keys
// in "computers.json" and of the values in a record's array form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/store/strict_json.h"

namespace vt::store {

enum class Quality : uint8_t { Automatic, High, Fast };
enum class ConnectionMode : uint8_t { Automatic, Vantrel, ScreenSharing };
enum class HostPlatform : uint8_t { Mac, Windows };

inline constexpr std::array<std::string_view, 3> kQualityTexts{"automatic", "high", "fast"};
inline constexpr std::array<std::string_view, 3> kConnectionModeTexts{"automatic", "vantrel", "screenSharing"};

std::string_view quality_text(Quality q);
std::string_view connection_mode_text(ConnectionMode m);
// "mac" or "windows".
std::string_view host_platform_text(HostPlatform p);

// Whether the remote computer runs Windows: the platform code its host
// reported in its details is Windows (4), or the platform saved with the
// computer is "windows". Either may be unknown (none).
bool runs_windows(std::optional<uint8_t> reported_platform, const std::optional<std::string>& saved_platform);

inline constexpr uint16_t kDefaultVncPort = 5900;
inline constexpr uint16_t kDefaultStreamPort = 5960;

struct Computer {
  std::string id;
  std::string name;
  std::string host;  // may carry a ":port" suffix
  uint16_t port = kDefaultVncPort;
  uint16_t stream_port = kDefaultStreamPort;
  std::optional<std::string> bonjour_name;
  std::string username;
  bool swap_control_command = false;
  bool sync_clipboard = true;
  bool view_only = false;
  std::optional<int64_t> last_connected;  // Unix seconds
  std::optional<std::string> tailscale_address;
  Quality quality = Quality::Automatic;
  ConnectionMode connection_mode = ConnectionMode::Automatic;
  std::optional<bool> has_realtime_host;  // unknown, true, false
  std::vector<std::string> wake_addresses;
  std::optional<std::string> local_address;
  std::optional<std::string> host_key;  // 64 lower-case hex digits when written by us
  std::optional<std::string> selka_service_name;
  std::optional<std::string> host_platform;  // "mac", "windows", or any text read from a file

  bool operator==(const Computer&) const = default;
};

// The twenty JSON keys in declared order.
inline constexpr std::array<std::string_view, 20> kComputerKeys{
    "id",          "name",           "host",           "port",          "streamPort",
    "bonjourName", "username",       "swapControlCommand", "syncClipboard", "viewOnly",
    "lastConnected", "tailscaleAddress", "quality",     "connectionMode", "hasRealtimeHost",
    "wakeAddresses", "localAddress", "hostKey",        "selkaServiceName", "hostPlatform"};

// A fresh version-4 UUID in upper-case hexadecimal (36 characters). Falls back
// to the wall clock when the random source fails; never fails.
std::string new_computer_id();
// The id layout from 16 bytes (version and variant bits set here).
std::string computer_id_from_bytes(std::array<uint8_t, 16> bytes);
// The 16 bytes used when the random source fails: nanoseconds since 1970 as
// an unsigned 128-bit little-endian number (zero before 1970).
std::array<uint8_t, 16> clock_id_bytes(int64_t seconds_since_epoch, uint32_t nanoseconds);

// A new record: fresh id, the given name and host, every other field default.
Computer new_computer(std::string_view name, std::string_view host);

// All twenty fields equal (texts byte for byte).
bool computer_eq(const Computer& a, const Computer& b);
// An independent deep copy.
Computer computer_clone(const Computer& c);

// 0..19 for the twenty keys (exact match), 20 for any other key.
std::size_t computer_field_index(std::string_view key);

// Reads one record (object or array form) at the reader's position.
JsonResult<Computer> deserialize_computer(JsonReader& reader);
JsonResult<Quality> deserialize_quality(JsonReader& reader);
JsonResult<ConnectionMode> deserialize_connection_mode(JsonReader& reader);

}  // namespace vt::store
