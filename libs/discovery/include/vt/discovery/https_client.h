#pragma once
// A blocking HTTPS client over libcurl for the web services the program talks
// to. Each `HttpAgent::send` makes one request on a connection of its own:
// HTTPS only (no other scheme, no redirect followed), the peer verified
// against the system's certificate authorities, one time limit for the whole
// request from connecting to the end of the body, and a size limit on the
// body. Every HTTP status is a response; only "no answer" is an error.
// Safe to use from any thread; nothing is shared between requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::discovery {

struct HttpLimits {
  std::chrono::milliseconds time_limit{20'000};
  std::size_t max_body = 10 * 1024 * 1024;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

struct HttpResponse {
  uint16_t status = 0;
  // The body, or why it could not be read whole (too long, cut off, timed out).
  std::expected<std::string, std::string> body;
};

// A header value that can be sent as it is: no control character but tab.
bool is_valid_header_value(std::string_view value);

class HttpAgent {
 public:
  explicit HttpAgent(HttpLimits limits) : limits_(limits) {}
  // The response, or the description of why none came (connection, TLS,
  // time limit, a request that cannot be built).
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
  const HttpLimits& limits() const { return limits_; }

 private:
  HttpLimits limits_;
};

}  // namespace vt::discovery
