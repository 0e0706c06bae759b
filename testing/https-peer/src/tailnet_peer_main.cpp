// tailnet-peer: a scripted Tailscale API over HTTPS for a program of another
// runtime (the Windows build under Wine), which trusts the test authority the
// way it trusts any: through the system's CA bundle.
//
//   tailnet-peer PROGRAM [ARGS...]
//
// Makes a test authority, enters a mount namespace of its own with a bundle
// that holds it bound over the system's, starts three servers on 127.0.0.1
// (one with a certificate of the test authority, one of an authority nobody
// trusts, one for another name) and runs PROGRAM there with their hosts (localhost:PORT) in
// VT_TAILNET_PEER, VT_TAILNET_PEER_UNTRUSTED and VT_TAILNET_PEER_WRONG_NAME.
// Its exit code is PROGRAM's, or 1 when the untrusted or the misnamed server
// received anything once its handshake was done (a client must check the
// certificate before it sends a byte of a request, whose header or body
// carries the credentials). The network stays the caller's: run it inside
// scripts/netns-run (it refuses otherwise).
//
// The API, with what each request must hold (anything else gets 400):
//   POST /api/v2/oauth/token  form client_id=my+client&client_secret=s3cr%26t&
//        grant_type=client_credentials -> tok-1, tok-2, ... valid 3600 s;
//        client_id=denied -> 401
//   GET  /api/v2/tailnet/-/devices, by the bearer token:
//        the last issued token, tskey-api-k -> two devices; status-401 -> 401;
//        status-503 -> 503; not-json -> 200 with a cut JSON text; exact-limit ->
//        a device list of exactly 10 MiB, chunked; over-limit, over-limit-chunked
//        -> one byte more; stall -> a body that stops halfway until the end
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vt/testing/https_peer.h"

extern char** environ;

namespace {

using vt::testing::HttpsReply;
using vt::testing::HttpsRequest;

constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

const std::string kDevices = R"({"devices":[
  {"id":"1","name":"studio.tail1234.ts.net.","hostname":"Studio","os":"macOS","addresses":["100.64.0.10","fd7a:115c:a1e0::a"],"lastSeen":"2026-01-01T00:00:00Z","connectedToControl":true},
  {"id":"2","name":"build-pc.tail1234.ts.net.","hostname":"","os":"windows","addresses":["100.64.0.11"],"connectedToControl":false}
]})";

std::string header(const HttpsRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

HttpsReply tailnet_api(const HttpsRequest& r, std::atomic<int>& issued) {
  if (r.method == "POST" && r.target == "/api/v2/oauth/token") {
    if (header(r, "content-type") != "application/x-www-form-urlencoded") return {400, "{}"};
    if (r.body.starts_with("client_id=denied&")) return {401, R"({"message":"denied"})"};
    if (r.body != "client_id=my+client&client_secret=s3cr%26t&grant_type=client_credentials") return {400, "{}"};
    return {200, fmt::format(R"({{"access_token":"tok-{}","token_type":"Bearer","expires_in":3600}})", ++issued)};
  }
  if (r.method != "GET" || r.target != "/api/v2/tailnet/-/devices") return {404, ""};
  const std::string auth = header(r, "authorization");
  if (!auth.starts_with("Bearer ")) return {400, "{}"};
  const std::string token = auth.substr(7);
  if (token == "tskey-api-k" || token == fmt::format("tok-{}", issued.load())) return {200, kDevices};
  if (token == "status-401") return {401, "{}"};
  if (token == "status-503") return {503, "busy"};
  if (token == "not-json") return {200, kDevices.substr(0, 40)};
  if (token == "exact-limit" || token == "over-limit" || token == "over-limit-chunked") {
    std::string body = R"({"devices":[]})";
    body.resize(kBodyLimit + (token == "exact-limit" ? 0 : 1), ' ');
    return {200, std::move(body), token != "over-limit"};
  }
  if (token == "stall") return {200, kDevices, false, HttpsReply::Stall::InBody};
  return {401, "{}"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tailnet-peer PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* in_netns = std::getenv("VT_IN_NETNS");
  if (in_netns == nullptr || std::string(in_netns) != "1") {
    std::fprintf(stderr, "tailnet-peer: run it inside scripts/netns-run\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("SKIP: needs root for a private mount namespace\n");
    return vt::testing::kIsolationUnavailable;
  }
  char dir_template[] = "/tmp/vt-tailnet-peer-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("tailnet-peer: mkdtemp");
    return 1;
  }
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir_guard{dir_template};
  const std::filesystem::path& dir = dir_guard.path;
  int code = 1;
  {
    auto pki = vt::testing::make_test_pki(dir);
    if (!pki) {
      std::fprintf(stderr, "tailnet-peer: %s\n", pki.error().c_str());
      return 1;
    }
    // Before any thread starts: a mount namespace is a process's alone.
    if (auto entered = vt::testing::enter_trust(pki->bundle); !entered) {
      std::printf("SKIP: %s\n", entered.error().c_str());
      return vt::testing::kIsolationUnavailable;
    }
    std::atomic<int> issued{0};
    auto handler = [&](const HttpsRequest& r) { return tailnet_api(r, issued); };
    auto trusted = vt::testing::HttpsServer::start(pki->server, handler);
    auto untrusted = vt::testing::HttpsServer::start(pki->untrusted, handler);
    auto wrong_name = vt::testing::HttpsServer::start(pki->wrong_name, handler);
    for (const auto* s : {&trusted, &untrusted, &wrong_name}) {
      if (!*s) {
        std::fprintf(stderr, "tailnet-peer: %s\n", s->error().c_str());
        return 1;
      }
    }
    // By the name "localhost", which the certificates carry besides the
    // address: Wine's SSL policy matches host names only.
    ::setenv("VT_TAILNET_PEER", fmt::format("localhost:{}", (*trusted)->port()).c_str(), 1);
    ::setenv("VT_TAILNET_PEER_UNTRUSTED", fmt::format("localhost:{}", (*untrusted)->port()).c_str(), 1);
    ::setenv("VT_TAILNET_PEER_WRONG_NAME", fmt::format("localhost:{}", (*wrong_name)->port()).c_str(), 1);
    std::fflush(stdout);
    pid_t pid = 0;
    if (int e = ::posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ); e != 0) {
      std::fprintf(stderr, "tailnet-peer: cannot start %s: %s\n", argv[1], std::strerror(e));
      return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("tailnet-peer: %zu requests to the trusted server, %zu to the untrusted, %zu to the wrong name\n",
                (*trusted)->requests().size(), (*untrusted)->requests().size(), (*wrong_name)->requests().size());
    for (const auto& [name, server] : {std::pair{"untrusted", &untrusted}, std::pair{"misnamed", &wrong_name}}) {
      if (const std::size_t bytes = (**server)->bytes_received(); bytes != 0) {
        std::printf("tailnet-peer: FAILED: the %s server received %zu bytes of requests (%zu whole)\n", name, bytes,
                    (**server)->requests().size());
        code = 1;
      }
    }
  }
  return code;
}
