/*
 * Runs a scripted RFB server on its own thread. The constructor binds a listening socket and
 * starts `run`, which accepts one client at a time, counts it, drops any queued actions, hands the
 * socket to `serve` and then closes gracefully. `serve` walks the handshake (version, security,
 * optional VNC or ARD authentication, ClientInit and ServerInit) and then loops: it reads and
 * parses whole client messages, carries out the actions the test queued through `push`, and
 * answers a pending update request. The test thread and the server thread share `actions_`, `log_`
 * and `connections_` under `mutex_`; `add_log` notifies `changed_` so that `wait_for` wakes on
 * each new line.
 */
#include "fake_vnc_server.h"
#include "zrle_tiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/core.h>
#include <zlib.h>
#include <fmt/ranges.h>

namespace vt::testing {

namespace {

using Clock = std::chrono::steady_clock;
// How long the server waits for each step of a client's handshake: far above what
// a client takes even on a loaded machine (its own limit is 15 s).
constexpr auto kHandshakeWait = std::chrono::seconds(20);

// Defaults describe 32-bit little-endian true colour with 8-bit channels at shifts 16, 8 and 0; a
// SetPixelFormat message replaces all fields at once.
struct PixelFormat {
  uint8_t bpp = 32, depth = 24, big_endian = 0, true_colour = 1;
  uint16_t red_max = 255, green_max = 255, blue_max = 255;
  uint8_t red_shift = 16, green_shift = 8, blue_shift = 0;
};

// Network (big-endian) order: 0x1234 is pushed as 0x12 then 0x34.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// Reads big-endian values from a buffer the caller has already checked is long enough.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Each byte is one Latin-1 code point; bytes of 0x80 and above become two UTF-8 bytes, e.g. 0xE9
// gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1_to_utf8(const uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      s += static_cast<char>(p[i]);
    } else {
      s += static_cast<char>(0xC0 | (p[i] >> 6));
      s += static_cast<char>(0x80 | (p[i] & 0x3F));
    }
  }
  return s;
}

// Loops because a blocking send may take only part of the data; MSG_NOSIGNAL turns a write to a
// closed peer into an error instead of SIGPIPE.
bool send_all(int fd, const std::vector<uint8_t>& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly n bytes within the time limit; false on end of stream, error, time-out or stop.
bool read_exact(int fd, uint8_t* out, std::size_t n, Clock::time_point deadline, const std::stop_token& stop) {
  // The 20 ms poll keeps each wait short, so the stop request and the deadline are checked at
  // least that often.
  std::size_t got = 0;
  while (got < n) {
    if (stop.stop_requested() || Clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 20);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Single DES (ECB) through OpenSSL's legacy provider, as VNC Authentication uses it.
std::optional<std::array<uint8_t, 16>> vnc_des(std::string_view password, const uint8_t* challenge) {
  // Built once for the process; DES is only in the legacy provider, and the default provider is
  // loaded beside it.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    OSSL_PROVIDER_load(c, "default");
    return c;
  }();
  // The key is the first 8 password bytes with each byte's bits mirrored (bit 0 becomes bit 7);
  // shorter passwords leave the remaining key bytes zero.
  std::array<uint8_t, 8> key{};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(password[i]);
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (b & (1 << bit)) r = static_cast<uint8_t>(r | (0x80 >> bit));
    }
    key[i] = r;
  }
  EVP_CIPHER* des = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
  if (!des) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::array<uint8_t, 16> out{};
  int len = 0;
  // Padding off, so the 16-byte challenge is encrypted as exactly two 8-byte ECB blocks into the
  // 16-byte output.
  bool ok = EVP_EncryptInit_ex2(c.get(), des, key.data(), nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
            EVP_EncryptUpdate(c.get(), out.data(), &len, challenge, 16) == 1;
  EVP_CIPHER_free(des);
  if (!ok) return std::nullopt;
  return out;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Left-pads with zeros to exactly n bytes, as the ARD exchange sends fixed-width numbers.
std::vector<uint8_t> bn_bytes(const BIGNUM* b, int n) {
  std::vector<uint8_t> out(static_cast<std::size_t>(n));
  BN_bn2binpad(b, out.data(), n);
  return out;
}


// Never reads again; floods empty FramebufferUpdates (each is four zero bytes)
// while the client takes them, until stopped or the client is gone.
void flood_without_reading(int fd, const std::stop_token& stop, const std::function<void(std::string)>& log) {
  // The -1 start of `queued` makes the first FIONREAD reading always count as a change.
  log("stopped reading");
  const std::vector<uint8_t> zeros(64 * 1024, 0);
  int queued = -1;
  auto still_since = Clock::now();
  bool blocked = false;
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) < 0 && errno != EINTR) return;
    if (p.revents & (POLLERR | POLLHUP)) return;
    if (p.revents & POLLOUT) {
      // Any run of zero bytes is a run of empty updates, however the socket cuts it.
      ssize_t n = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
    // FIONREAD reports how many client bytes sit unread on this side; once that count is above
    // zero and has not moved for 200 ms, the client is taken to be blocked, and this is logged
    // only once.
    int now_queued = 0;
    ::ioctl(fd, FIONREAD, &now_queued);
    if (now_queued != queued) {
      queued = now_queued;
      still_since = Clock::now();
    } else if (!blocked && queued > 0 && Clock::now() - still_since > std::chrono::milliseconds(200)) {
      blocked = true;
      log("client blocked");
    }
  }
}

// A zlib stream of `mib` MiB of zeros: a header and one full-flushed block,
// then the same block again and again (a full flush makes it independent of
// what came before).
std::vector<uint8_t> zeros_stream(uint32_t mib) {
  // The first `run` emits the zlib header and one full-flushed block; the second, on identical
  // input after a full flush, gives bytes that can be repeated. The stream is never finished, so
  // it has no end marker. With `mib` 512 the output is `first` plus 511 copies of `block`; with 0
  // or 1 it is `first` alone.
  const std::vector<uint8_t> zeros(1024 * 1024, 0);
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<uint8_t> buf(64 * 1024);
  auto run = [&] {
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, Z_FULL_FLUSH);
    return std::vector<uint8_t>(buf.data(), z.next_out);
  };
  const std::vector<uint8_t> first = run();
  const std::vector<uint8_t> block = run();
  deflateEnd(&z);
  std::vector<uint8_t> out = first;
  for (uint32_t i = 1; i < mib; ++i) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Sends `data`, at most `rate_mbit` Mbit/s when that is above 0.
bool paced_send(int fd, const std::vector<uint8_t>& data, double rate_mbit, const std::stop_token& stop) {
  // Each 16 KiB chunk is followed by a sleep until the moment the bytes sent so far are due at the
  // rate, measured from `start` so that delays do not add up. At 10 Mbit/s the first chunk is due
  // after 16384 * 8 / 1e7 s, about 13 ms.
  if (rate_mbit <= 0) return send_all(fd, data);
  const auto start = Clock::now();
  constexpr std::size_t kChunk = 16 * 1024;
  for (std::size_t off = 0; off < data.size() && !stop.stop_requested(); off += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - off);
    std::vector<uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(off),
                              data.begin() + static_cast<std::ptrdiff_t>(off + n));
    if (!send_all(fd, part)) return false;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>(off + n) * 8 / (rate_mbit * 1e6))));
  }
  return !stop.stop_requested();
}

}  // namespace

// Each channel is a wrapped linear function of the coordinates and seed; seed 1 at (0, 0) gives r
// 40, g 13, b 1, so 0x280D01.
uint32_t FakeVncServer::picture_pixel(uint32_t seed, uint32_t x, uint32_t y) {
  uint32_t r = (x * 5 + seed * 40) & 0xFF;
  uint32_t g = (y * 7 + seed * 13) & 0xFF;
  uint32_t b = ((x ^ y) * 3 + seed) & 0xFF;
  return (r << 16) | (g << 8) | b;
}

uint32_t FakeVncServer::test_pattern_pixel(uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  (void)width;
  static constexpr uint32_t kTiles[6] = {0xE83A3A, 0x3AE85A, 0x3A6AE8, 0xF0F0F0, 0x101010, 0xE8C83A};
  // Upper half: tile index (x / 24 + 7 * (y / 24)) % 6, e.g. (30, 10) picks tile 1. Lower half:
  // red is 4x and green 4y, kept to multiples of 4.
  if (y < height / 2) return kTiles[(x / 24 + 7 * (y / 24)) % 6];
  return ((4 * x) & 0xFC) << 16 | ((4 * y) & 0xFC) << 8 | ((x ^ y) & 0xFF);
}

// Port 0 lets the kernel choose; `getsockname` below reads back the port really bound, so `port()`
// is valid as soon as the constructor returns.
FakeVncServer::FakeVncServer(FakeVncOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(options_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("vt-fake-vnc: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (options_.ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (!options_.listen_address.empty()) ::inet_pton(AF_INET6, options_.listen_address.c_str(), &a.sin6_addr);
    a.sin6_port = htons(options_.port);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!options_.listen_address.empty()) ::inet_pton(AF_INET, options_.listen_address.c_str(), &a.sin_addr);
    a.sin_port = htons(options_.port);
    len = sizeof a;
  }
  // On failure the socket is closed before throwing, as no destructor runs for a half-built
  // object.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("vt-fake-vnc: cannot listen");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = options_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  // The thread starts last, after `listen_fd_` and `port_` are set, because `run` reads them at
  // once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The thread is joined before the listening socket is closed, so `run` never polls a closed
// descriptor.
FakeVncServer::~FakeVncServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

// Actions are only carried out while a client is being served; `run` clears the queue on each new
// connection.
void FakeVncServer::push(Action a) {
  std::lock_guard lock(mutex_);
  actions_.push_back(std::move(a));
}
void FakeVncServer::bell() { push(Bell{}); }
void FakeVncServer::send_cut_text(std::string t) { push(CutText{std::move(t)}); }
void FakeVncServer::resize(uint16_t w, uint16_t h) { push(Resize{w, h}); }
void FakeVncServer::set_picture(uint32_t seed) { push(Picture{seed}); }
void FakeVncServer::drop_mid_update() { push(DropMidUpdate{}); }
void FakeVncServer::disconnect() { push(Disconnect{}); }

// Returns a copy, so the caller can read it while the server thread keeps logging.
std::vector<std::string> FakeVncServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int FakeVncServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The predicate scans the whole log, so a line logged before the call also matches; the first
// matching line is returned, or an empty string on time-out.
std::string FakeVncServer::wait_for(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::string found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : log_) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The callback runs before the lock is taken and the notify after it is released, so neither holds
// `mutex_`.
void FakeVncServer::add_log(std::string line) {
  if (options_.on_log) options_.on_log(line);
  {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void FakeVncServer::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms poll lets the loop see a stop request between connections.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      // Actions queued while no client was connected, or left by the previous client, are dropped
      // here.
      actions_.clear();
    }
    add_log("connected");
    serve(fd, stop);
    // Close gracefully: send our end of stream and let the client close first,
    // so that unread client bytes do not turn the close into a reset.
    ::shutdown(fd, SHUT_WR);
    // Client bytes are drained for at most 2 s, until the client closes or the server is stopped.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (!stop.stop_requested() && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t b[4096];
      if (::recv(fd, b, sizeof b, 0) <= 0) break;
    }
    ::close(fd);
    add_log("closed");
  }
}

void FakeVncServer::serve(int fd, const std::stop_token& stop) {
  // Silent mode reads and discards whatever arrives until the client closes or the server is
  // stopped, and sends nothing.
  if (options_.silent) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        uint8_t b[256];
        if (::recv(fd, b, sizeof b, 0) <= 0) return;
      }
    }
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // One deadline, set here, bounds every handshake read below.
  auto deadline = Clock::now() + kHandshakeWait;
  std::vector<uint8_t> out;
  // With `minor` 8 the banner is "RFB 003.008\n", the 12 bytes a client expects.
  std::string banner = options_.banner.empty() ? fmt::format("RFB 003.00{}\n", options_.minor) : options_.banner;
  out.assign(banner.begin(), banner.end());
  if (!send_all(fd, out)) return;
  uint8_t buf[1024];
  if (!read_exact(fd, buf, 12, deadline, stop)) return;
  // The client's reply has the form "RFB 003.00N\n"; byte 10 is its minor digit, and the log shows
  // the 11 bytes before the newline.
  int minor = buf[10] - '0';
  add_log(fmt::format("version {}", std::string(reinterpret_cast<char*>(buf), 11)));

  // Security.
  uint8_t type = 0;
  out.clear();
  if (options_.security.empty()) {
    // A refusal is a 32-bit zero on 3.3 and a zero type count on later versions, followed in both
    // cases by the reason's length and text.
    if (minor == 3) {
      put32(out, 0);
    } else {
      out.push_back(0);
    }
    put32(out, static_cast<uint32_t>(options_.refuse_reason.size()));
    out.insert(out.end(), options_.refuse_reason.begin(), options_.refuse_reason.end());
    send_all(fd, out);
    add_log("refused");
    return;
  }
  // On 3.3 the server chooses the type and the client sends no choice back.
  if (minor == 3) {
    type = options_.security.front();
    put32(out, type);
    if (!send_all(fd, out)) return;
  } else {
    out.push_back(static_cast<uint8_t>(options_.security.size()));
    out.insert(out.end(), options_.security.begin(), options_.security.end());
    if (!send_all(fd, out)) return;
    if (!read_exact(fd, buf, 1, deadline, stop)) return;
    type = buf[0];
    // A type the server did not offer ends the connection without any SecurityResult.
    if (std::find(options_.security.begin(), options_.security.end(), type) == options_.security.end()) {
      add_log(fmt::format("security {} not offered", type));
      return;
    }
  }
  add_log(fmt::format("security {}", type));

  // Types other than 2 and 30 need no credentials and count as passed.
  bool ok = true;
  if (type == 2) {
    std::array<uint8_t, 16> challenge{};
    RAND_bytes(challenge.data(), 16);
    out.assign(challenge.begin(), challenge.end());
    if (!send_all(fd, out) || !read_exact(fd, buf, 16, deadline, stop)) return;
    auto want = vnc_des(options_.password, challenge.data());
    ok = want && std::equal(want->begin(), want->end(), buf);
  } else if (type == 30) {
    // The server sends generator 2, the key length n, the prime and its public key, each number n
    // bytes wide; the client answers with 128 encrypted credential bytes followed by its own
    // n-byte public key.
    int n = options_.ard_key_length;
    Bn p(BN_new()), g(BN_new()), priv(BN_new()), pub(BN_new()), client(BN_new()), secret(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), &BN_CTX_free);
    // 128 bytes uses the fixed 1024-bit prime; any other length generates a fresh prime of n * 8
    // bits, which takes longer as n grows.
    if (n == 128) {
      BN_get_rfc2409_prime_1024(p.get());
    } else {
      BN_generate_prime_ex(p.get(), n * 8, 0, nullptr, nullptr, nullptr);
    }
    BN_set_word(g.get(), 2);
    BN_rand_range(priv.get(), p.get());
    BN_mod_exp(pub.get(), g.get(), priv.get(), p.get(), bctx.get());
    out.clear();
    put16(out, 2);
    put16(out, static_cast<uint16_t>(n));
    auto pb = bn_bytes(p.get(), n);
    auto yb = bn_bytes(pub.get(), n);
    out.insert(out.end(), pb.begin(), pb.end());
    out.insert(out.end(), yb.begin(), yb.end());
    if (!send_all(fd, out)) return;
    std::vector<uint8_t> resp(128 + static_cast<std::size_t>(n));
    if (!read_exact(fd, resp.data(), resp.size(), deadline, stop)) return;
    BN_bin2bn(resp.data() + 128, n, client.get());
    BN_mod_exp(secret.get(), client.get(), priv.get(), p.get(), bctx.get());
    auto sb = bn_bytes(secret.get(), n);
    std::array<uint8_t, 16> key{};
    unsigned key_len = 0;
    // The MD5 of the shared secret is the AES-128 key that decrypts the 128 credential bytes.
    EVP_Digest(sb.data(), sb.size(), key.data(), &key_len, EVP_md5(), nullptr);
    std::array<uint8_t, 128> creds{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    EVP_DecryptInit_ex2(c.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EVP_DecryptUpdate(c.get(), creds.data(), &len, resp.data(), 128);
    // The user name sits at offset 0 and the password at 64, each read up to its first NUL or 64
    // bytes.
    auto field = [&](std::size_t off) {
      auto* s = reinterpret_cast<const char*>(creds.data() + off);
      return std::string(s, strnlen(s, 64));
    };
    ok = field(0) == options_.ard_username && field(64) == options_.ard_password;
  }
  // A SecurityResult follows every authenticating type and, with None, only on 3.8.
  if (type == 2 || type == 30 || minor == 8) {
    out.clear();
    put32(out, ok ? 0 : 1);
    // Only 3.8 sends a reason string after a failure.
    if (!ok && minor == 8) {
      put32(out, static_cast<uint32_t>(options_.auth_fail_reason.size()));
      out.insert(out.end(), options_.auth_fail_reason.begin(), options_.auth_fail_reason.end());
    }
    if (!send_all(fd, out)) return;
    add_log(ok ? "auth ok" : "auth failed");
    if (!ok) return;
  }

  if (!read_exact(fd, buf, 1, deadline, stop)) return;
  // ClientInit is one byte, the shared flag.
  add_log(fmt::format("client-init shared={}", buf[0]));
  uint16_t width = options_.width;
  uint16_t height = options_.height;
  uint32_t seed = options_.picture_seed;
  out.clear();
  put16(out, width);
  put16(out, height);
  const uint8_t server_pf[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  out.insert(out.end(), server_pf, server_pf + 16);
  put32(out, static_cast<uint32_t>(options_.name.size()));
  out.insert(out.end(), options_.name.begin(), options_.name.end());
  if (!send_all(fd, out)) return;
  // In this mode the connection never reaches the message loop below.
  if (options_.stop_reading) {
    flood_without_reading(fd, stop, [this](std::string line) { add_log(std::move(line)); });
    return;
  }

  // Normal operation.
  PixelFormat pf;
  std::vector<int32_t> encodings;
  std::vector<uint8_t> in;
  // A request stays pending until it is answered, so an incremental request with nothing changed
  // waits for a later loop pass in which `dirty` is set.
  bool request_pending = false;
  bool request_incremental = true;
  uint16_t req[4] = {0, 0, 0, 0};
  bool dirty = false;
  bool resize_pending = false;
  bool paused_this_text = false;  // the cut text arriving now has had its pause
  uint64_t updates_sent = 0;
  // The two rectangles are built once and reused, so updates alternate between two colours.
  std::vector<uint8_t> hostile[2];  // the two colours' rectangles (the first with the zlib header)

  auto encode_pixel = [&](uint32_t rgb, std::vector<uint8_t>& o) {
    uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Each 8-bit channel is scaled to the client's maximum with rounding, e.g. red 200 with
    // red_max 31 gives (6200 + 127) / 255 = 24, then shifted into place and written in `bpp / 8`
    // bytes in the requested byte order.
    uint32_t v = ((r * pf.red_max + 127) / 255) << pf.red_shift | ((g * pf.green_max + 127) / 255) << pf.green_shift |
                 ((b * pf.blue_max + 127) / 255) << pf.blue_shift;
    int bytes = pf.bpp / 8;
    for (int i = 0; i < bytes; ++i) {
      int shift = pf.big_endian ? 8 * (bytes - 1 - i) : 8 * i;
      o.push_back(static_cast<uint8_t>(v >> shift));
    }
  };
  // Writes a 12-byte Raw header (x, y, w, h, encoding 0) and then w * h pixels row by row; the
  // loop bounds are 32-bit so y + h cannot wrap at 65536.
  auto raw_rect = [&](uint16_t x, uint16_t y, uint16_t w, uint16_t h, std::vector<uint8_t>& o) {
    put16(o, x);
    put16(o, y);
    put16(o, w);
    put16(o, h);
    put32(o, 0);
    for (uint32_t j = y; j < uint32_t{y} + h; ++j) {
      for (uint32_t i = x; i < uint32_t{x} + w; ++i) {
        encode_pixel(options_.test_pattern ? test_pattern_pixel(width, height, i, j) : picture_pixel(seed, i, j), o);
      }
    }
  };
  // An update of one full-screen ZRLE rectangle of `data` into `out`.
  auto zrle_update = [&](const std::vector<uint8_t>& data) {
    // Message type 0 and padding, one rectangle at (0, 0) of the full screen, encoding 16 (ZRLE),
    // then the data's 32-bit length and the data itself.
    out = {0, 0};
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, width);
    put16(out, height);
    put32(out, 16);
    put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  };
  auto has = [&](int32_t e) { return std::find(encodings.begin(), encodings.end(), e) != encodings.end(); };

  // Each byte 2 is one Bell message, so a 64 KiB chunk holds 65536 Bells and 16 chunks make the
  // MiB that is logged.
  const std::vector<uint8_t> bells(64 * 1024, 2);
  uint64_t bell_chunks = 0;
  if (options_.bell_flood) add_log("flooding bells");
  while (!stop.stop_requested()) {
    if (options_.bell_flood) {
      if (!send_all(fd, bells)) return;
      if (++bell_chunks % 16 == 0) add_log(fmt::format("sent {} MiB of bells", bell_chunks / 16));
    }
    pollfd p{fd, POLLIN, 0};
    // While flooding, the poll does not wait, so sending is not slowed; otherwise a 10 ms wait
    // keeps actions and requests prompt.
    int rc = ::poll(&p, 1, options_.bell_flood ? 0 : 10);
    if (rc > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      in.insert(in.end(), buf, buf + n);
    }
    // Parse whole client messages.
    while (!in.empty()) {
      const uint8_t* m = in.data();
      std::size_t need = 0;
      // Sizes of the whole message by type; for variable-length messages a shorter first guess
      // makes the loop wait for the length field. SetEncodings with 3 entries needs 4 + 4 * 3 = 16
      // bytes.
      switch (m[0]) {
        case 0: need = 20; break;
        case 2: need = in.size() >= 4 ? 4 + 4 * std::size_t{get16(m + 2)} : 4; break;
        case 3: need = 10; break;
        case 4: need = 8; break;
        case 5: need = 6; break;
        case 6: need = in.size() >= 8 ? 8 + std::size_t{get32(m + 4)} : 8; break;
        case 150: need = 10; break;
        case 248: need = in.size() >= 9 ? 9 + std::size_t{m[8]} : 9; break;
        default:
          add_log(fmt::format("unknown message {}", m[0]));
          return;
      }
      if (in.size() < need) {
        // The pause starts while a cut text is only partly buffered; `paused_this_text` is cleared
        // once the whole text is parsed, so each text is paused at most once.
        if (m[0] == 6 && options_.pause_on_cut_text.count() > 0 && !paused_this_text) {
          paused_this_text = true;
          add_log("paused reading");
          const auto until = Clock::now() + options_.pause_on_cut_text;
          while (!stop.stop_requested() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          add_log("reading again");
        }
        break;
      }
      switch (m[0]) {
        case 0:
          // The pixel format starts at byte 4, after the type and three padding bytes.
          pf = PixelFormat{m[4], m[5], m[6], m[7], get16(m + 8), get16(m + 10), get16(m + 12), m[14], m[15], m[16]};
          add_log(fmt::format("pixel-format bpp={} depth={} big-endian={} true-colour={} max={},{},{} shift={},{},{}",
                              pf.bpp, pf.depth, pf.big_endian, pf.true_colour, pf.red_max, pf.green_max, pf.blue_max,
                              pf.red_shift, pf.green_shift, pf.blue_shift));
          break;
        case 2: {
          encodings.clear();
          for (std::size_t i = 0; i < get16(m + 2); ++i) encodings.push_back(static_cast<int32_t>(get32(m + 4 + 4 * i)));
          add_log(fmt::format("encodings {}", fmt::join(encodings, ",")));
          break;
        }
        case 3:
          request_pending = true;
          request_incremental = m[1] != 0;
          for (int i = 0; i < 4; ++i) req[i] = get16(m + 2 + 2 * i);
          add_log(fmt::format("update-request incremental={} {},{} {}x{}", m[1], req[0], req[1], req[2], req[3]));
          break;
        case 4:
          add_log(fmt::format("key down={} keysym={:#x}", m[1], get32(m + 4)));
          break;
        case 5:
          add_log(fmt::format("pointer buttons={} x={} y={}", m[1], get16(m + 2), get16(m + 4)));
          break;
        case 6:
          paused_this_text = false;
          if (get32(m + 4) > 64 * 1024) {  // a long text (a large paste) is logged by its length
            add_log(fmt::format("cut-text {} bytes", get32(m + 4)));
          } else {
            add_log(fmt::format("cut-text {}", latin1_to_utf8(m + 8, get32(m + 4))));
          }
          // The echo uses the text's raw bytes; pushed from here, it lands in `actions_` before
          // the swap below and is sent in this same pass.
          if (options_.echo_clipboard) push(CutText{"echo: " + std::string(m + 8, m + 8 + get32(m + 4))});
          break;
        case 150:
          add_log(fmt::format("enable-continuous-updates {} {},{} {}x{}", m[1], get16(m + 2), get16(m + 4),
                              get16(m + 6), get16(m + 8)));
          break;
        case 248:
          add_log(fmt::format("fence flags={:#x} length={}", get32(m + 4), m[8]));
          break;
      }
      // Only the parsed message is removed; any following partial message stays for the next read.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(need));
    }

    // Carry out the actions asked for.
    std::deque<Action> todo;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock keeps the test thread from blocking while actions are sent;
      // actions pushed afterwards wait for the next pass.
      todo.swap(actions_);
    }
    for (auto& a : todo) {
      out.clear();
      if (std::holds_alternative<Bell>(a)) {
        out.push_back(2);
      } else if (auto* t = std::get_if<CutText>(&a)) {
        // ServerCutText: type 3, three padding bytes, the 32-bit length, then the text.
        out = {3, 0, 0, 0};
        put32(out, static_cast<uint32_t>(t->text.size()));
        out.insert(out.end(), t->text.begin(), t->text.end());
      } else if (auto* r = std::get_if<Resize>(&a)) {
        // Resize and Picture only change state here; the next answered request sends the change.
        width = r->width;
        height = r->height;
        resize_pending = true;
        dirty = true;
      } else if (auto* pic = std::get_if<Picture>(&a)) {
        seed = pic->seed;
        dirty = true;
      } else if (std::holds_alternative<DropMidUpdate>(a)) {
        out = {0, 0};
        put16(out, 1);
        std::vector<uint8_t> rect;
        raw_rect(0, 0, width, height, rect);
        // Sends the 12-byte rectangle header and half the pixel bytes, then ends the connection;
        // for 64 x 48 at 4 bytes that is 12 + 6144 of 12300 bytes.
        out.insert(out.end(), rect.begin(), rect.begin() + static_cast<std::ptrdiff_t>(12 + (rect.size() - 12) / 2));
        send_all(fd, out);
        add_log("dropped mid-update");
        return;
      } else {
        add_log("disconnecting");
        return;
      }
      // Only Bell and CutText fill `out`; the state changes send nothing here.
      if (!out.empty() && !send_all(fd, out)) return;
    }

    // Answer a pending request.
    if (request_pending && options_.zrle_bomb) {
      // The stream is built anew for each request answered in this mode.
      zrle_update(zeros_stream(options_.bomb_mib));
      request_pending = false;
      if (!send_all(fd, out)) return;
      add_log("sent bomb");
      continue;
    }
    if (request_pending && options_.hostile_zrle) {
      // Updates with even counts use colour 0 and odd counts colour 1; only the very first build
      // is asked for the zlib header.
      const int which = static_cast<int>(updates_sent % 2);
      if (hostile[which].empty()) {
        hostile[which] = zrle_raw_tiles(width, height, which == 0 ? 0x3A6AE8 : 0xE8C83A, updates_sent == 0);
      }
      zrle_update(hostile[which]);
      // Only the stream's first rectangle carries the zlib header.
      if (updates_sent == 0) hostile[which].erase(hostile[which].begin(), hostile[which].begin() + 2);
      request_pending = false;
      if (!paced_send(fd, out, options_.rate_mbit, stop)) return;
      add_log(fmt::format("sent update {}", ++updates_sent));
      continue;
    }
    // Each incremental request changes the seed, so it is answered at once instead of waiting for
    // a change.
    if (request_pending && request_incremental && options_.changing_picture) {
      ++seed;
      dirty = true;
    }
    // A non-incremental request is always answered; an incremental one only when something
    // changed.
    if (request_pending && (!request_incremental || dirty)) {
      out = {0, 0};
      // ExtendedDesktopSize (-308) is preferred over DesktopSize (-223); a resize is sent alone,
      // and `dirty` stays set, so the next request brings the new picture.
      if (resize_pending && (has(-308) || has(-223))) {
        put16(out, 1);
        put16(out, 0);
        put16(out, 0);
        put16(out, width);
        put16(out, height);
        if (has(-308)) {
          put32(out, static_cast<uint32_t>(-308));
          // One screen, three padding bytes, then that screen's id, position, size and flags.
          out.push_back(1);
          out.insert(out.end(), {0, 0, 0});
          put32(out, 1);  // screen id
          put16(out, 0);
          put16(out, 0);
          put16(out, width);
          put16(out, height);
          put32(out, 0);
        } else {
          put32(out, static_cast<uint32_t>(-223));
        }
        resize_pending = false;
        add_log(fmt::format("sent resize {}x{}", width, height));
      } else {
        // An incremental request always gets the full screen; a non-incremental one is clipped to
        // it, e.g. (60, 40) 20x20 on 64x48 becomes (60, 40) 4x8.
        uint16_t x = 0, y = 0, w = width, h = height;
        if (!request_incremental) {
          x = std::min(req[0], width);
          y = std::min(req[1], height);
          w = static_cast<uint16_t>(std::min<uint32_t>(req[2], width - x));
          h = static_cast<uint16_t>(std::min<uint32_t>(req[3], height - y));
        }
        put16(out, 1);
        raw_rect(x, y, w, h, out);
        dirty = false;
      }
      request_pending = false;
      if (!send_all(fd, out)) return;
      // The count is logged only in changing-picture mode, where each request produces an update.
      if (options_.changing_picture) add_log(fmt::format("sent update {}", ++updates_sent));
    }
  }
}

}  // namespace vt::testing
