/*
 * Backs the HTTPS test peer: make_test_pki makes its certificates with the openssl program,
 * enter_isolation and enter_trust move the caller into fresh namespaces, and HttpsServer::Impl
 * runs the server. start() loads the certificate, binds a loopback port and starts the acceptor
 * thread; each accepted socket gets a thread that does the TLS handshake, reads one request,
 * records it and writes the handler's reply. Impl's m guards the request list, the open sockets
 * and the thread list, and stop with the condition variable releases stalled replies.
 */
#include "vt/testing/https_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace vt::testing {

namespace fs = std::filesystem;

namespace {

// stderr is merged into the pipe so a failing command's message reaches the error; a nonzero
// pclose status counts as failure.
std::expected<void, std::string> run_shell(const std::string& command) {
  std::string line = command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return std::unexpected(std::string("popen failed"));
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = ::pclose(p);
  if (rc != 0) return std::unexpected(fmt::format("{}: {}", command, out));
  return {};
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const fs::path& dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Paths are single-quoted for the shell.
  auto q = [&](const std::string& name) { return "'" + (dir / name).string() + "'"; };
  write_file(dir / "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
  write_file(dir / "wrong.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:elsewhere.test\n");
  std::vector<std::string> steps;
  // Both CAs are self-signed for two days; the rogue one signs only the untrusted leaf.
  for (const char* ca : {"ca", "rogue-ca"}) {
    steps.push_back(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj '/CN=Test {}' -addext "
                                "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                                ec, q(std::string(ca) + ".key"), q(std::string(ca) + ".pem"), ca));
  }
  struct Leaf {
    const char* name;
    const char* ca;
    const char* ext;
  };
  for (Leaf leaf : {Leaf{"server", "ca", "server.ext"}, Leaf{"untrusted", "rogue-ca", "server.ext"},
                    Leaf{"wrong-name", "ca", "wrong.ext"}}) {
    std::string n = leaf.name, c = leaf.ca;
    steps.push_back(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN={}'", ec, q(n + ".key"), q(n + ".csr"), n));
    // Serials come from steps.size() after the leaf's req step is pushed: 1003, 1005 and 1007 for
    // the three leaves, so no two share a serial.
    steps.push_back(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -set_serial 0x{:x} -days 2 -extfile {} -out {}",
                                q(n + ".csr"), q(c + ".pem"), q(c + ".key"), 1000 + steps.size(), q(leaf.ext),
                                q(n + ".pem")));
  }
  // Steps run in order and stop at the first failure, whose text is the command and its output.
  for (const auto& step : steps) {
    if (auto r = run_shell(step); !r) return std::unexpected(r.error());
  }
  TestPki pki;
  pki.ca_cert = dir / "ca.pem";
  pki.bundle = dir / "bundle.pem";
  // The test CA is appended after the system bundle, so clients trust both; the newline keeps the
  // two PEM lists apart if the first lacks a final one.
  write_file(pki.bundle, read_file("/etc/ssl/certs/ca-certificates.crt") + "\n" + read_file(pki.ca_cert));
  pki.server = {dir / "server.pem", dir / "server.key"};
  pki.untrusted = {dir / "untrusted.pem", dir / "untrusted.key"};
  pki.wrong_name = {dir / "wrong-name.pem", dir / "wrong-name.key"};
  return pki;
}

namespace {

// After unshare(CLONE_NEWNS): nothing mounted here shows outside, and the
// bundle (when given) stands in for the system's.
std::expected<void, std::string> trust_bundle_here(const fs::path& bundle) {
  // Making every mount private stops the bind below from propagating to the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(fmt::format("private mounts: errno {}", errno));
  if (!bundle.empty() &&
      ::mount(bundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
    return std::unexpected(fmt::format("bind mount of the CA bundle: errno {}", errno));
  // Proxy variables are cleared so clients connect straight to 127.0.0.1.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
  return {};
}

}  // namespace

std::expected<void, std::string> enter_isolation(const fs::path& bundle) {
  // unshare needs CAP_SYS_ADMIN; a new network namespace has only a loopback interface, which
  // starts down, hence the ip command.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::unexpected(fmt::format("unshare: errno {}", errno));
  if (auto trusted = trust_bundle_here(bundle); !trusted) return trusted;
  if (auto up = run_shell("ip link set lo up"); !up) return std::unexpected(up.error());
  return {};
}

std::expected<void, std::string> enter_trust(const fs::path& bundle) {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(fmt::format("unshare: errno {}", errno));
  return trust_bundle_here(bundle);
}

// ---------------------------------------------------------------- server

struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  uint16_t port = 0;
  HttpsHandler handler;
  std::atomic<bool> stop{false};
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<HttpsRequest> requests;
  std::atomic<std::size_t> bytes_received{0};
  std::vector<int> open_fds;
  std::vector<std::thread> connections;
  std::thread acceptor;

  // Order matters: stop is set and open sockets are shut down so blocked reads and writes fail,
  // the condition variable releases stalled replies, then the acceptor is joined so no thread is
  // added after the list is taken. Connection threads are joined outside m because each takes m on
  // its way out. The listening socket and the SSL context go last, once no SSL object uses the
  // context.
  ~Impl() {
    stop = true;
    {
      std::lock_guard lock(m);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m);
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
    if (listen_fd >= 0) ::close(listen_fd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void wait_for_stop() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop.load(); });
  }

  void accept_loop() {
    // The 50 ms poll lets the loop see stop without waiting for an incoming connection.
    while (!stop) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(m);
      // stop is checked under m: the destructor shuts sockets down under the same lock, so each
      // accepted socket is either in open_fds by then or closed here.
      if (stop) {
        ::close(fd);
        break;
      }
      open_fds.push_back(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      // Writes are capped at 1 MiB because SSL_write takes an int length.
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake skips reading, so such a client adds nothing to bytes_received.
    if (SSL_accept(ssl) == 1) {
      if (auto request = read_request(ssl)) answer(ssl, *request);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard lock(m);
    // The fd leaves open_fds before it is closed, so the destructor never shuts down a number the
    // system may have reused.
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
    ::close(fd);
  }

  // Counted as it comes, before the request is whole.
  int read_some(SSL* ssl, char* buf, int size) {
    int n = SSL_read(ssl, buf, size);
    if (n > 0) bytes_received += static_cast<std::size_t>(n);
    return n;
  }

  std::optional<HttpsRequest> read_request(SSL* ssl) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // Reads until the blank line that ends the head; a connection that closes or fails before then
    // records nothing.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = read_some(ssl, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    HttpsRequest r;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> r.method >> r.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // Header names are lower-cased and leading spaces trimmed from values; a repeated header
      // keeps its last value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    // Bytes after the head start the body; reading goes on until it reaches content-length, 0 when
    // absent, and any extra bytes already read stay in it.
    r.body = data.substr(head_end + 4);
    std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (r.body.size() < length) {
      int n = read_some(ssl, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Only requests that arrive whole are recorded.
      std::lock_guard lock(m);
      requests.push_back(r);
    }
    return r;
  }

  void answer(SSL* ssl, const HttpsRequest& request) {
    HttpsReply reply = handler(request);
    // BeforeReply sends nothing and holds the connection until the server stops.
    if (reply.stall == HttpsReply::Stall::BeforeReply) {
      wait_for_stop();
      return;
    }
    std::string head = fmt::format("HTTP/1.1 {} Status\r\nConnection: close\r\n", reply.status);
    for (const auto& [n, v] : reply.headers) head += fmt::format("{}: {}\r\n", n, v);
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
    } else {
      // InBody promises 100 bytes more than it sends: a 20-byte body is announced as 120, so the
      // client waits for the rest.
      std::size_t length = reply.stall == HttpsReply::Stall::InBody ? reply.body.size() + 100 : reply.body.size();
      head += fmt::format("Content-Length: {}\r\nContent-Type: application/json\r\n\r\n", length);
    }
    if (!write_all(ssl, head)) return;
    if (reply.chunked) {
      std::string_view rest = reply.body;
      while (!rest.empty()) {
        // Chunks are up to 64 KiB, each preceded by its size in hex: 65536 is written as 10000.
        std::string_view chunk = rest.substr(0, 65536);
        rest.remove_prefix(chunk.size());
        if (!write_all(ssl, fmt::format("{:x}\r\n", chunk.size())) || !write_all(ssl, chunk) || !write_all(ssl, "\r\n"))
          return;
      }
      // A stalled chunked reply leaves out the final zero-size chunk.
      if (reply.stall != HttpsReply::Stall::InBody && !write_all(ssl, "0\r\n\r\n")) return;
    } else if (!write_all(ssl, reply.body)) {
      return;
    }
    if (reply.stall == HttpsReply::Stall::InBody) wait_for_stop();
  }
};

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() = default;

// SIGPIPE is ignored process-wide so writing to a client that has gone returns an error instead of
// ending the process.
std::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::start(const CertFiles& cert,
                                                                            HttpsHandler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr || SSL_CTX_use_certificate_chain_file(impl->ctx, cert.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl->ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected(std::string("cannot load the server certificate"));
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 from the zeroed address lets the kernel pick a free port, read back below with
  // getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0)
    return std::unexpected(fmt::format("cannot listen: errno {}", errno));
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  // The raw pointer stays valid for the thread's life because Impl's destructor joins the
  // acceptor. On the error returns above, impl is destroyed before any thread starts, which closes
  // the socket and frees the context.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

std::size_t HttpsServer::bytes_received() const { return impl_->bytes_received.load(); }
uint16_t HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::host() const { return fmt::format("127.0.0.1:{}", impl_->port); }
// Returns a copy taken under m, so callers can read it while connections are still adding
// requests.
std::vector<HttpsRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

}  // namespace vt::testing
