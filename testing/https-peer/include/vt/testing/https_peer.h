#pragma once
// An HTTPS peer for tests of the program's web clients.
//
//   auto pki = make_test_pki(dir);                    // a CA, certificates for 127.0.0.1, a bundle
//   int rc = run_isolated(pki->bundle, [&] {          // child: own mount and network namespaces,
//     auto server = HttpsServer::start(pki->server, handler);   // the bundle over the system's
//     ...                                             // the client trusts the test CA here only
//   });
//
// The server answers one request per connection with what the handler says
// (status, body, chunked or not, or a stall that lasts until the server
// stops), and records every request, and every byte its clients sent once
// their TLS handshakes were done (a request cut short too). Threads: one to
// accept, one per connection; all joined when the server is dropped.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt::testing {

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path bundle;  // the system's CA bundle followed by the test CA
  CertFiles server;              // for IP 127.0.0.1 and "localhost", issued by the test CA
  CertFiles untrusted;           // the same names, issued by another CA that nobody trusts
  CertFiles wrong_name;          // issued by the test CA for "elsewhere.test" only
};

// Made with the openssl program in `dir`; the error is its output.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir);

struct HttpsRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpsReply {
  enum class Stall { None, BeforeReply, InBody };
  int status = 200;
  std::string body;
  bool chunked = false;
  Stall stall = Stall::None;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpsHandler = std::function<HttpsReply(const HttpsRequest&)>;

class HttpsServer {
 public:
  // Listens on 127.0.0.1 on a free port.
  static std::expected<std::unique_ptr<HttpsServer>, std::string> start(const CertFiles& cert, HttpsHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const;
  std::string host() const;  // "127.0.0.1:{port}"
  std::vector<HttpsRequest> requests() const;
  // What the clients sent over TLS, whole requests or not: 0 when no client
  // that completed a handshake sent a byte.
  std::size_t bytes_received() const;

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `body` in a child process with its own mount namespace (with `bundle`,
// when not empty, bound over the system CA bundle) and its own network
// namespace (loopback up), and without proxy settings. Returns the child's
// exit status: 0 when the body returned without a failed test assertion, 1
// when one failed, 77 when the namespaces could not be made (needs root).
inline constexpr int kIsolationUnavailable = 77;

// In the calling (single-threaded, forked) process: the namespaces above.
std::expected<void, std::string> enter_isolation(const std::filesystem::path& bundle);
// The same mount namespace alone: the network stays the caller's (for a peer
// that programs of another runtime, such as Wine's, reach where they are).
std::expected<void, std::string> enter_trust(const std::filesystem::path& bundle);

inline int run_isolated(const std::filesystem::path& bundle, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return kIsolationUnavailable;
  if (pid == 0) {
    int code = 0;
    if (auto entered = enter_isolation(bundle); !entered) {
      std::fprintf(stderr, "isolation: %s\n", entered.error().c_str());
      code = kIsolationUnavailable;
    } else {
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace vt::testing
