/*
 * Sends one HTTPS GET or POST through libcurl and returns its status and body. Header names and
 * values are checked before they reach the request, only https is allowed, and redirects are not
 * followed. The body is capped at limits_.max_body both by curl's size option and by the write
 * callback. A ServerCheck is installed on the handle, and its failure text ranks below an oversize
 * body but above curl's own error. When a status arrived, any error goes into the response body
 * instead of failing the call.
 */
#include "vt/discovery/https_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include "server_check.h"


#include <memory>
#include <mutex>
#include <string>

namespace vt::discovery {

namespace {

// curl_global_init runs only once per process, before the first easy handle is made.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string data;
  std::size_t max = 0;
  bool too_long = false;
};

// The check uses the space left rather than adding to the current size. With max 10, 8 bytes
// stored and a 3-byte chunk, 3 is more than the 2 left, so the chunk is refused. Returning 0 makes
// libcurl end the transfer.
size_t write_body(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (n > sink->max - sink->data.size()) {
    sink->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  sink->data.append(ptr, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};


}  // namespace

// Tab is allowed, while other control bytes below 0x20 and 0x7F are rejected, so a value cannot
// inject a header line; bytes from 0x80 up pass.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::expected<HttpResponse, std::string> HttpAgent::send(const HttpRequest& request) const {
  global_init_once();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(name) || !is_valid_header_value(value) || name.find(':') != std::string::npos)
      return std::unexpected(fmt::format("invalid value of the header \"{}\"", name));
    std::string line = name + ": " + value;
    // On success the appended list is owned again through release and reset, so the unique_ptr
    // never frees the list it keeps; on failure the old list stays owned and is freed on return.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(std::string("out of memory"));
    (void)headers.release();
    headers.reset(grown);
  }
  // No "Expect: 100-continue" round trip for a form body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:"); grown != nullptr) {
    (void)headers.release();
    headers.reset(grown);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot create an HTTPS client"));
  CURL* h = easy.get();
  // The error buffer and the sink must outlive curl_easy_perform, and they live until this
  // function returns.
  char error_text[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.max = limits_.max_body;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Signals are not used for timeouts, so the call can run on any thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.time_limit.count()));
  // When the server announces a length above the cap, the transfer stops before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  ServerCheck server_check;
  server_check.install(h, request.url);
  // The method match is exact and case-sensitive. POSTFIELDS points into request.body, which stays
  // valid for the whole call.
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    return std::unexpected(fmt::format("unsupported method {}", request.method));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status stays 0 when no response line was read.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  std::string description;
  if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    description = fmt::format("response body longer than {} bytes", limits_.max_body);
  } else if (!server_check.failure().empty()) {
    description = server_check.failure();
  } else if (rc != CURLE_OK) {
    description = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  }
  // A status outside 1 to 999 counts as no response, and the error is returned for the whole call.
  if (status <= 0 || status > 999) {
    if (description.empty()) description = "no response";
    return std::unexpected(std::move(description));
  }
  HttpResponse response;
  response.status = static_cast<uint16_t>(status);
  if (description.empty()) {
    response.body = std::move(sink.data);
  } else {
    response.body = std::unexpected(std::move(description));
  }
  return response;
}

}  // namespace vt::discovery
