/*
 * Talks to the Tailscale HTTP API: reads the API host from the environment, fetches the tailnet's
 * device list with an API key or an OAuth client credential, and parses the OAuth token reply.
 * tailscale_fetch_devices chooses the path from the credential. On the OAuth path it reuses an
 * unexpired cached token or posts for a new one, then calls tailscale_get_devices and hands the
 * token back for the caller to cache. Each request uses a fresh HttpAgent built from api.limits,
 * and each failure maps to a TailscaleError variant.
 */
#include "vt/discovery/tailscale_client.h"

#include "vt/base/clock.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>

namespace vt::discovery {

namespace {

using vt::store::JsonErrorKind;
using vt::store::JsonReader;
using vt::store::JsonResult;
using vt::store::JsonToken;

// Ten years in seconds, the cap token_lifetime puts on any reply.
constexpr double kLongestTokenLifetime = 10.0 * 365 * 24 * 3600;

TailscaleError error_of_status(uint16_t status) {
  // 400, 401 and 403 mean the credential was refused; every other non-2xx status is kept as a
  // ServiceError with its code.
  if (status == 400 || status == 401 || status == 403) return {TailscaleError::Rejected{}};
  return {TailscaleError::ServiceError{status}};
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }


// null, or any JSON number read as a double (out-of-range magnitudes saturate).
JsonResult<std::optional<double>> read_optional_number(JsonReader& r) {
  // take_null consumes a null and reports it; otherwise the reader stays at the value.
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<double>{};
  if (r.peek() != JsonToken::Number) return std::unexpected(r.type_error("f64"));
  std::size_t start = r.offset();
  // The number's text is cut from the raw input between the offsets before and after skipping it,
  // so the reader checks JSON's number grammar. Any leading whitespace in that span is stripped
  // because from_chars would reject it.
  if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
  std::string_view text = r.input().substr(start, r.offset() - start);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number is resolved by its text. "1e999" becomes 1e308 and "-1e999" becomes
  // -1e308. "1e-999" and "-1e-999" both become 0.0 because the exponent is negative.
  if (ec == std::errc::result_out_of_range) {
    // Either a magnitude too large or one too small to represent.
    std::size_t e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    bool negative = !text.empty() && text.front() == '-';
    value = tiny ? 0.0 : (negative ? -1e308 : 1e308);
  } else if (ec != std::errc()) {
    return std::unexpected(r.error(JsonErrorKind::Syntax, "invalid number"));
  }
  return std::optional<double>{value};
}

}  // namespace

std::string TailscaleApi::base_url() const { return fmt::format("https://{}/api/v2/", host); }

// Only letters, digits, '.', '-', ':', '[' and ']' pass. That admits host:port and bracketed IPv6
// forms but not a path, user part or scheme.
bool is_valid_api_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

TailscaleApi tailscale_api_from_environment() {
  TailscaleApi api;
  // An unset or invalid variable leaves the host TailscaleApi starts with.
  if (const char* host = std::getenv(kTailscaleApiHostVariable); host != nullptr && is_valid_api_host(host))
    api.host = host;
  return api;
}

HttpAgent new_http_agent(const TailscaleApi& api) { return HttpAgent(api.limits); }

JsonResult<TokenResponse> parse_token_response(std::string_view bytes) {
  return vt::store::read_json_document(bytes, [](JsonReader& r) -> JsonResult<TokenResponse> {
    static constexpr std::array<std::string_view, 2> kKeys{"access_token", "expires_in"};
    bool as_array = r.peek() == JsonToken::Array;
    TokenResponse out;
    // seen is a bit set of the fields read: bit 0 for access_token, bit 1 for expires_in.
    auto seen = vt::store::read_record(r, kKeys, [&](std::size_t index, JsonReader& field) -> JsonResult<void> {
      if (index == 0) {
        auto s = field.read_string();
        if (!s) return std::unexpected(s.error());
        out.access_token = std::move(*s);
        return {};
      }
      auto n = read_optional_number(field);
      if (!n) return std::unexpected(n.error());
      out.expires_in = *n;
      return {};
    });
    if (!seen) return std::unexpected(seen.error());
    // The array form must carry both elements: ["t"] gives seen 1 and the message "invalid length
    // 1". The object form may leave out expires_in.
    if (as_array && *seen != 3)
      return std::unexpected(r.error(
          JsonErrorKind::Length,
          fmt::format("invalid length {}, expected struct TokenResponse with 2 elements", std::popcount(*seen))));
    if (!(*seen & 1)) return std::unexpected(r.error(JsonErrorKind::Value, "missing field `access_token`"));
    return out;
  });
}

std::chrono::duration<double> token_lifetime(std::optional<double> expires_in) {
  // The lifetime is one minute short of the server's figure but at least a minute. expires_in 3600
  // gives 3540 s, 90 gives 60 s, and a missing value gives 3540 s. Anything over ten years is
  // capped.
  double seconds = expires_in ? std::max(*expires_in - 60.0, 60.0) : 3540.0;
  return std::chrono::duration<double>(std::min(seconds, kLongestTokenLifetime));
}

std::expected<std::vector<Device>, TailscaleError> tailscale_get_devices(const TailscaleApi& api,
                                                                          std::string_view bearer_token) {
  HttpRequest request;
  request.method = "GET";
  request.url = api.base_url() + "tailnet/-/devices";
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", bearer_token));
  auto response = new_http_agent(api).send(request);
  // A transport failure counts as Unreachable, as does a body that could not be read below. A 2xx
  // reply whose body does not parse is InvalidResponse.
  if (!response) return std::unexpected(TailscaleError{TailscaleError::Unreachable{std::move(response.error())}});
  if (!is_success(response->status)) return std::unexpected(error_of_status(response->status));
  if (!response->body)
    return std::unexpected(TailscaleError{TailscaleError::Unreachable{std::move(response->body.error())}});
  auto devices = vt::store::parse_devices_response(*response->body, base::unix_seconds());
  if (!devices) return std::unexpected(TailscaleError{TailscaleError::InvalidResponse{}});
  return std::move(*devices);
}

FetchResult tailscale_fetch_devices(const TailscaleApi& api, const Credential& credential,
                                    std::optional<CachedToken> cached) {
  if (const auto* key = std::get_if<Credential::ApiKey>(&credential.value)) {
    auto devices = tailscale_get_devices(api, key->key);
    if (!devices) return std::unexpected(std::move(devices.error()));
    // The API-key path never yields a token to cache.
    return FetchedDevices{std::move(*devices), std::nullopt};
  }
  const auto& oauth = std::get<Credential::Oauth>(credential.value);
  // A token that expires at or before now is dropped and a new one requested.
  if (cached && cached->expires_at <= std::chrono::steady_clock::now()) cached.reset();
  if (!cached) {
    HttpRequest request;
    request.method = "POST";
    request.url = api.base_url() + "oauth/token";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = vt::store::token_request_body(oauth.client_id, oauth.client_secret);
    auto response = new_http_agent(api).send(request);
    if (!response) return std::unexpected(TailscaleError{TailscaleError::Unreachable{std::move(response.error())}});
    if (!is_success(response->status)) return std::unexpected(error_of_status(response->status));
    if (!response->body)
      return std::unexpected(TailscaleError{TailscaleError::Unreachable{std::move(response->body.error())}});
    auto token = parse_token_response(*response->body);
    if (!token) return std::unexpected(TailscaleError{TailscaleError::InvalidResponse{}});
    // The expiry is measured on the steady clock from the moment after the reply, so wall-clock
    // changes do not move it.
    auto lifetime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(token_lifetime(token->expires_in));
    cached = CachedToken{std::move(token->access_token), std::chrono::steady_clock::now() + lifetime};
  }
  auto devices = tailscale_get_devices(api, cached->token_text);
  if (!devices) return std::unexpected(std::move(devices.error()));
  // The token, whether new or reused, is returned only alongside a successful device list.
  return FetchedDevices{std::move(*devices), std::move(cached)};
}

}  // namespace vt::discovery
