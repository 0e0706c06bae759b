#include "../server_check.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>
#include <schannel.h>

#include <fmt/core.h>

#include <string>

namespace vt::discovery {

// Schannel checks the server's certificate itself where it is asked to, but
// Wine's Schannel accepts any; so the chain is checked here as well, through
// the system's trusted roots and its SSL policy for the host name, once the
// handshake is done and before a byte of the request (which carries the
// credentials) is sent.

namespace {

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

}  // namespace

void ServerCheck::install(CURL* easy, const std::string& url) {
  easy_ = easy;
  url_ = url;
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &ServerCheck::before_request);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

int ServerCheck::before_request(void* self, char*, char*, int, int) {
  auto* check = static_cast<ServerCheck*>(self);
  check->failure_ = check_server_certificate(check->easy_, host_of(check->url_));
  return check->failure_.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace vt::discovery
