#pragma once
// The decisions of session control that need no running session: which
// protocol a computer is opened with, what a host session is configured with,
// what a VNC session signs in with, and the banner of a reconnect.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text_tables.h"
#include "vt/platform/net_interfaces.h"
#include "vt/rfb/config.h"
#include "vt/store/computer.h"
#include "vt/store/directory.h"
#include "vt/store/library.h"
#include "vt/store/secret_store.h"
#include "vt/store/targets.h"

namespace vt::app {

enum class ConnectRoute : uint8_t { Host, HostWithFallback, Vnc };

// By the computer's connection mode: the own protocol without fall-back,
// screen sharing, or (automatic) screen sharing when the computer is known to
// have no host, else the own protocol with fall-back.
ConnectRoute connect_route(const store::Computer& computer);

// What a VNC session is opened and restarted with.
struct VncConnectRequest {
  std::vector<rfb::HostPort> endpoints;
  std::vector<uint8_t> qualities;
  std::string username;
  std::string password;
};

VncConnectRequest build_connect_request(const store::Computer& computer, const std::optional<store::HostPort>& discovered,
                                        const std::optional<std::string>& password);

// The secret store's key of a computer's saved VNC password.
std::string password_key(std::string_view computer_id);

// The password a VNC session for `computer` signs in with: its saved one;
// else the command line's password, but only for the computer the command
// line itself opened (`password_target_id`): a password typed for one server
// is never handed to another.
std::optional<std::string> vnc_password(const store::SecretStore& secrets, const store::Computer& computer,
                                        const std::optional<std::string>& password_option,
                                        const std::optional<std::string>& password_target_id);

// The host's candidate addresses: the discovered service of the computer's
// DNS-SD name, else of its own-protocol service name, then its saved ones.
std::vector<std::string> host_candidates(const store::Computer& computer, const store::DirectorySnapshot& snapshot);

// The VNC service discovery found under the computer's DNS-SD name.
std::optional<store::HostPort> vnc_discovered(const store::Computer& computer, const store::DirectorySnapshot& snapshot);

// This PC's name for the host: "--name" as typed; else COMPUTERNAME, else
// HOSTNAME, else the machine's host name (each when set, valid text and not
// blank); else the fixed name.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
using HostNameLookup = std::function<std::optional<std::string>()>;
std::string device_name(const std::optional<std::string>& name_option, const EnvLookup& env,
                        const HostNameLookup& machine_name = platform::machine_host_name);
EnvLookup process_env();

// Sound is off only when the library setting "audio" is exactly "0".
bool sound_setting(const store::Library& library);

// Stamps `lastConnected` on the copy and on the saved computer with its id,
// then saves the library (a failed save's text becomes `last_error`). Nothing
// else of the copy is written: the saved record may be newer than the copy.
// A computer outside the library is neither stamped nor saved.
void stamp_connected(store::Library& library, store::Computer& computer, int64_t unix_now,
                     std::optional<std::string>& last_error);

// The banner of a reconnect: none for attempt 0; "Waking {}…" when waking;
// else "Connection lost: reconnecting ({} of 3)…".
std::optional<std::string> reconnect_banner(Language language, uint32_t attempt, bool wake,
                                            std::string_view address_text);

// The trimmed typed address; none when blank.
std::optional<std::string> typed_address(std::string_view text);

}  // namespace vt::app
