/*
 * Turns a saved computer, the directory snapshot, the secret store and the process environment
 * into the plain values session control starts sessions with: a route, a VNC request, host
 * candidates, a password, a device name and a reconnect banner. None of these touches a running
 * session or a thread. stamp_connected is the one helper that writes anything: it changes the
 * library and saves it to disk.
 */
#include "session/session_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "vt/base/utf8.h"

namespace vt::app {

// The explicit modes return at once. Automatic (and any value outside the listed cases) breaks out
// to the decision below.
ConnectRoute connect_route(const store::Computer& c) {
  switch (c.connection_mode) {
    case store::ConnectionMode::Vantrel: return ConnectRoute::Host;
    case store::ConnectionMode::ScreenSharing: return ConnectRoute::Vnc;
    case store::ConnectionMode::Automatic: break;
  }
  // Only a has_realtime_host that compares equal to false picks plain VNC. Anything else tries the
  // host protocol first, with VNC as the fall-back.
  return c.has_realtime_host == false ? ConnectRoute::Vnc : ConnectRoute::HostWithFallback;
}

VncConnectRequest build_connect_request(const store::Computer& c, const std::optional<store::HostPort>& discovered,
                                        const std::optional<std::string>& password) {
  VncConnectRequest r;
  // The endpoints keep the order vnc_endpoints gives, with the discovered one placed as that
  // function decides. Each is copied into the rfb type.
  for (auto& hp : store::vnc_endpoints(c, discovered)) r.endpoints.push_back(rfb::HostPort{hp.host, hp.port});
  r.qualities = store::session_quality_order(c);
  r.username = std::string(base::trim_unicode_space(c.username));
  // The request always carries a password string; with no known password it is empty.
  r.password = password.value_or("");
  return r;
}

// For example, computer id "abc" gives the key "password:abc".
std::string password_key(std::string_view computer_id) { return "password:" + std::string(computer_id); }

std::optional<std::string> vnc_password(const store::SecretStore& secrets, const store::Computer& c,
                                        const std::optional<std::string>& password_option,
                                        const std::optional<std::string>& password_target_id) {
  // A saved password wins over the command line, even for the computer the command line opened.
  if (auto saved = secrets.get(password_key(c.id))) return saved;
  if (password_option && password_target_id && *password_target_id == c.id) return password_option;
  return std::nullopt;
}

std::vector<std::string> host_candidates(const store::Computer& c, const store::DirectorySnapshot& snapshot) {
  std::optional<std::string> found;
  // The service name is tried only when the DNS-SD name found nothing, so at most one discovered
  // endpoint reaches selka_endpoints.
  if (c.bonjour_name) found = store::selka_service_endpoint(snapshot, *c.bonjour_name);
  if (!found && c.selka_service_name) found = store::selka_service_endpoint(snapshot, *c.selka_service_name);
  return store::selka_endpoints(c, found);
}

std::optional<store::HostPort> vnc_discovered(const store::Computer& c, const store::DirectorySnapshot& snapshot) {
  // Unlike host_candidates, there is no second lookup by service name: without a DNS-SD name
  // nothing is discovered.
  if (!c.bonjour_name) return std::nullopt;
  auto found = store::vnc_service_endpoint(snapshot, *c.bonjour_name);
  if (!found) return std::nullopt;
  return store::HostPort{std::move(found->first), found->second};
}

std::string device_name(const std::optional<std::string>& name_option, const EnvLookup& env,
                        const HostNameLookup& machine_name) {
  // "--name" is returned untouched, without any validity or blank check.
  if (name_option) return *name_option;
  auto usable = [](const std::optional<std::string>& v) {
    // A value that passes is returned as it was, untrimmed.
    return v && base::utf8_valid(*v) && !base::trim_unicode_space(*v).empty();
  };
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = env(var); usable(value)) return *value;
  }
  // An empty machine_name function is skipped, falling through to the fixed name.
  if (machine_name) {
    if (auto value = machine_name(); usable(value)) return *value;
  }
  return "Vantrel for Windows";
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    // The result is copied into a string at once, since the pointer getenv returns may not stay
    // valid after the environment changes.
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read on the window's thread only
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool sound_setting(const store::Library& library) {
  auto it = library.settings.find(std::string(store::kSettingAudio));
  // A missing setting means sound on, and any other value (for example "off") also keeps sound on.
  return it == library.settings.end() || it->second != "0";
}

void stamp_connected(store::Library& library, store::Computer& c, int64_t unix_now,
                     std::optional<std::string>& last_error) {
  auto saved = std::ranges::find(library.computers, c.id, &store::Computer::id);
  // A copy whose id is not in the library returns here with both records untouched.
  if (saved == library.computers.end()) return;
  // Only the time is the connection's own: the rest of the saved record may
  // have moved on since this copy was taken (discovery, probes, the editor).
  c.last_connected = std::max<int64_t>(unix_now, 0);
  // The copy was just given unix_now clamped at 0 (a clock reading of -5 becomes 0), and the saved
  // record takes that same value.
  saved->last_connected = c.last_connected;
  // A successful save leaves an earlier last_error as it was; it is not cleared.
  if (auto written = store::save_library(library); !written) last_error = written.error().message();
}

std::optional<std::string> reconnect_banner(Language language, uint32_t attempt, bool wake,
                                            std::string_view address_text) {
  // Because wake is checked only after this, a first connection with wake set shows no banner.
  if (attempt == 0) return std::nullopt;
  if (wake) return tr_fill(language, UiText::Waking, {address_text});
  const std::string n = std::to_string(attempt);
  // For attempt 2, the two placeholders are filled with "2" and "3".
  return tr_fill(language, UiText::ReconnectingAttempt, {std::string_view(n), std::string_view("3")});
}

std::optional<std::string> typed_address(std::string_view text) {
  // For example, "  host.local " becomes "host.local".
  auto t = base::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace vt::app
