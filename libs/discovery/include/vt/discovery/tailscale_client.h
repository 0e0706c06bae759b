#pragma once
// The Tailscale web API client: the device list of the linked tailnet, with
// an OAuth client (a client-credentials token exchange whose token is kept
// until shortly before it expires) or an API access token.
//
// Called from the Tailscale state's fetch threads only. Keeps nothing between
// calls: every request uses a new HTTPS client; the only state that outlives a
// call is the `CachedToken` the caller stores. No request is retried and
// nothing is logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vt/discovery/https_client.h"
#include "vt/store/strict_json.h"
#include "vt/store/tailscale.h"

namespace vt::discovery {

using vt::store::Credential;
using vt::store::Device;

// Why a fetch failed. The window turns each kind into a text of its language.
struct TailscaleError {
  struct Rejected {  // HTTP 400, 401 or 403
    bool operator==(const Rejected&) const = default;
  };
  struct ServiceError {  // any other status outside 200..299
    uint16_t status = 0;
    bool operator==(const ServiceError&) const = default;
  };
  struct InvalidResponse {  // a 2xx reply whose body is not the expected JSON
    bool operator==(const InvalidResponse&) const = default;
  };
  struct Unreachable {  // no answer, or a body that could not be read whole
    std::string message;
    bool operator==(const Unreachable&) const = default;
  };
  std::variant<Rejected, ServiceError, InvalidResponse, Unreachable> kind;
  bool operator==(const TailscaleError&) const = default;
};

struct CachedToken {
  std::string token_text;
  std::chrono::steady_clock::time_point expires_at;
  bool operator==(const CachedToken&) const = default;
};

// The reply of the token request.
struct TokenResponse {
  std::string access_token;
  std::optional<double> expires_in;  // seconds; whole or with a fraction
};

inline constexpr std::string_view kTailscaleApiHost = "api.tailscale.com";
// Environment variable naming another API host (host or host:port).
inline constexpr const char* kTailscaleApiHostVariable = "VANTREL_TAILSCALE_API_HOST";
inline constexpr std::chrono::milliseconds kTailscaleRequestTimeLimit{20'000};
inline constexpr std::size_t kTailscaleMaxBody = 10 * 1024 * 1024;

// Where the API lives and the limits of each request.
struct TailscaleApi {
  std::string host = std::string(kTailscaleApiHost);  // host name, IPv4, or [IPv6], with an optional :port
  HttpLimits limits{kTailscaleRequestTimeLimit, kTailscaleMaxBody};
  // "https://{host}/api/v2/"
  std::string base_url() const;
};

// A host text fit for the base address: letters, digits, '.', '-', ':' and
// brackets only (nothing that could change the address's path or user part).
bool is_valid_api_host(std::string_view host);
// The vendor's host, or a valid host named by VANTREL_TAILSCALE_API_HOST.
TailscaleApi tailscale_api_from_environment();

struct FetchedDevices {
  std::vector<Device> devices;
  std::optional<CachedToken> token;  // the OAuth token to keep; none for an API key
};
using FetchResult = std::expected<FetchedDevices, TailscaleError>;

// A client that ends each request after the API's time limit and returns every
// status as a response.
HttpAgent new_http_agent(const TailscaleApi& api);

FetchResult tailscale_fetch_devices(const TailscaleApi& api, const Credential& credential,
                                    std::optional<CachedToken> cached);
std::expected<std::vector<Device>, TailscaleError> tailscale_get_devices(const TailscaleApi& api,
                                                                          std::string_view bearer_token);

// One JSON value and nothing but white space after it: an object with a
// string "access_token" and a number-or-null "expires_in" (others skipped),
// or the array of those two values.
vt::store::JsonResult<TokenResponse> parse_token_response(std::string_view bytes);

// How long a new token is kept: "expires_in" less a minute, at least a
// minute; 59 minutes when the reply gives no lifetime. Clamped to ten years.
std::chrono::duration<double> token_lifetime(std::optional<double> expires_in);

}  // namespace vt::discovery
