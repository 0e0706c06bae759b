#include "vt/discovery/https_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#ifdef _WIN32
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>
#include <schannel.h>
#endif

#include <memory>
#include <mutex>
#include <string>

namespace vt::discovery {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string data;
  std::size_t max = 0;
  bool too_long = false;
};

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

#ifdef _WIN32
// Schannel checks the server's certificate itself where it is asked to, but
// Wine's Schannel accepts any; so the chain is checked here as well, through
// the system's trusted roots and its SSL policy for the host name, once the
// handshake is done and before a byte of the request (which carries the
// credentials) is sent.
struct PeerCheck {
  CURL* easy = nullptr;
  std::wstring host;
  std::string failure;
};

std::wstring wide_of(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The host of an https address as the certificate must name it (without the
// brackets of an IPv6 address); empty when the address has none.
std::wstring host_of(const std::string& url) {
  std::wstring host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    std::string text = part;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    host = wide_of(text);
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

std::string check_server_certificate(CURL* easy, const std::wstring& host) {
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr)
    return "no TLS session to check the server's certificate in";
  auto* context = static_cast<CtxtHandle*>(session->internals);
  PCCERT_CONTEXT certificate = nullptr;
  if (::QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
      certificate == nullptr)
    return "the server sent no certificate";
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const bool built = ::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_para, 0,
                                               nullptr, &chain) != FALSE;
  ::CertFreeCertificateContext(certificate);
  if (!built || chain == nullptr)
    return fmt::format("cannot build the server's certificate chain (error {})", ::GetLastError());
  // Any fault of the chain itself (an authority that is not trusted, a chain
  // that ends before one, a time or usage outside the certificates'): Wine's
  // SSL policy lets some of these through.
  if (const DWORD faults = chain->TrustStatus.dwErrorStatus; faults != CERT_TRUST_NO_ERROR) {
    ::CertFreeCertificateChain(chain);
    return fmt::format("the server's certificate is not trusted (chain status 0x{:08X})",
                       static_cast<unsigned long>(faults));
  }
  std::wstring server_name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const bool checked = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) != FALSE;
  ::CertFreeCertificateChain(chain);
  if (!checked) return fmt::format("cannot check the server's certificate (error {})", ::GetLastError());
  if (status.dwError != 0)
    return fmt::format("the server's certificate is not valid for this host (error 0x{:08X})",
                       static_cast<unsigned long>(status.dwError));
  return {};
}

int check_before_request(void* user, char*, char*, int, int) {
  auto* check = static_cast<PeerCheck*>(user);
  check->failure = check_server_certificate(check->easy, check->host);
  return check->failure.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}
#endif

}  // namespace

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
  char error_text[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.max = limits_.max_body;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
#ifdef _WIN32
  PeerCheck peer_check{h, host_of(request.url), {}};
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, check_before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &peer_check);
#endif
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
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  std::string description;
  if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    description = fmt::format("response body longer than {} bytes", limits_.max_body);
#ifdef _WIN32
  } else if (!peer_check.failure.empty()) {
    description = peer_check.failure;
#endif
  } else if (rc != CURLE_OK) {
    description = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  }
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
