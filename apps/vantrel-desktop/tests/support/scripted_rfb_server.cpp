/*
 * Plays a fixed script of sends, reads and pauses to one client over a loopback TCP socket, and
 * offers helpers that build the big-endian RFB messages those scripts send. The constructor binds
 * a port the kernel picks, then a jthread accepts one connection, stamps the accept time into an
 * atomic and walks the steps in order. Reads and the final drain append the client's bytes to
 * received_. received() and the destructor join that thread, so received_ is read only once the
 * thread has finished with it.
 */
#include "scripted_rfb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace vt::app::testing {

ScriptStep send(std::vector<uint8_t> bytes) { return {ScriptStep::Send{std::move(bytes)}}; }
ScriptStep read(std::size_t count) { return {ScriptStep::Read{count}}; }
ScriptStep pause(std::chrono::milliseconds time) { return {ScriptStep::Pause{time}}; }

// Writes network (big-endian) order, so 0x1234 gives 0x12 then 0x34; put32 writes two such halves,
// high half first.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> server_init(uint16_t width, uint16_t height, std::string name,
                                 std::optional<uint32_t> declared_name_length) {
  std::vector<uint8_t> out;
  put16(out, width);
  put16(out, height);
  // Bits per pixel 32, depth 24, big-endian flag 0 and true-colour flag 1, followed by red, green
  // and blue maxima of 255.
  out.insert(out.end(), {32, 24, 0, 1});
  put16(out, 255);
  put16(out, 255);
  put16(out, 255);
  // Red, green and blue shifts 16, 8 and 0, then three padding bytes.
  out.insert(out.end(), {16, 8, 0, 0, 0, 0});
  // The declared length may differ from the bytes that follow. For example, name "scripted" with
  // 1000 declares 1000 bytes but sends only 8.
  put32(out, declared_name_length.value_or(static_cast<uint32_t>(name.size())));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Script handshake_none() {
  std::string banner = "RFB 003.008\n";
  // Sends the 3.8 banner and waits for the client's 12-byte version. It then offers one security
  // type (None), waits for the 1-byte choice, sends a zero SecurityResult and waits for the 1-byte
  // ClientInit.
  return {send({banner.begin(), banner.end()}), read(12), send({1, 1}), read(1), send({0, 0, 0, 0}), read(1)};
}

std::vector<uint8_t> update_header(uint16_t rects) {
  // Message type 0 and one padding byte come before the rectangle count.
  std::vector<uint8_t> out{0, 0};
  put16(out, rects);
  return out;
}

void rect_header(std::vector<uint8_t>& out, uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
  put16(out, x);
  put16(out, y);
  put16(out, w);
  put16(out, h);
  // A negative encoding keeps its two's-complement bits, so -239 is written as 0xFFFFFF11.
  put32(out, static_cast<uint32_t>(encoding));
}

std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& data) {
  // compressBound is large enough for any input, so the buffer only ever shrinks to the compressed
  // size.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(size);
  compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

ScriptedRfbServer::ScriptedRfbServer(Script script) {
  // sin_port is left at 0 so bind takes a free port, which getsockname then reads back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this, script = std::move(script)](std::stop_token stop) {
    int fd = -1;
    // The 20 ms polls let a stop request end the wait even if no client ever connects. In that
    // case the thread returns and received_ stays empty.
    while (!stop.stop_requested() && fd < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    // The value is clamped to at least 1 because 0 in accepted_ticks_ means not yet accepted.
    accepted_ticks_.store(std::max<std::chrono::steady_clock::rep>(
        1, std::chrono::steady_clock::now().time_since_epoch().count()));
    // Waits up to wait_ms for input and appends one recv of at most 4096 bytes. It returns false
    // on timeout, end of stream or error.
    auto drain = [&](int wait_ms) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return false;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return false;
      received_.insert(received_.end(), buf, buf + n);
      return true;
    };
    // Total bytes asked for by earlier Read steps. Each Read waits until received_ holds these
    // plus its own count, so after read(12) a read(1) waits for 13 bytes; bytes that arrive early
    // count toward later reads.
    std::size_t consumed = 0;
    for (const auto& s : script) {
      if (stop.stop_requested()) break;
      if (auto* sent = std::get_if<ScriptStep::Send>(&s.step)) {
        std::size_t done = 0;
        while (done < sent->bytes.size() && !stop.stop_requested()) {
          pollfd p{fd, POLLOUT, 0};
          // With no room to write, the loop simply goes round again until the bytes are sent or a
          // stop is requested.
          if (::poll(&p, 1, 20) <= 0) continue;
          ssize_t n = ::send(fd, sent->bytes.data() + done, sent->bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
          // A hard send error abandons the rest of this Send, and the script goes on with its next
          // step.
          if (n < 0 && errno != EAGAIN && errno != EINTR) break;
          if (n > 0) done += static_cast<std::size_t>(n);
        }
      } else if (auto* r = std::get_if<ScriptStep::Read>(&s.step)) {
        // A Read gives up after 60 seconds but still counts its bytes as consumed, so later steps
        // run even if the client sent less.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received_.size() < consumed + r->count && std::chrono::steady_clock::now() < end &&
               !stop.stop_requested()) {
          drain(20);
        }
        consumed += r->count;
      } else if (auto* p = std::get_if<ScriptStep::Pause>(&s.step)) {
        auto end = std::chrono::steady_clock::now() + p->time;
        // Keeps the connection open without reading (a half-open peer).
        while (std::chrono::steady_clock::now() < end && !stop.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    // Once the script is over, collects whatever the client already sent, without waiting, before
    // closing the connection.
    while (drain(0)) {
    }
    ::close(fd);
  });
}

ScriptedRfbServer::~ScriptedRfbServer() {
  // Stop is requested before joining so that any poll loop or pause in the thread ends within one
  // short wait.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::optional<std::chrono::steady_clock::time_point> ScriptedRfbServer::accepted_at() const {
  auto ticks = accepted_ticks_.load();
  if (ticks == 0) return std::nullopt;
  // Rebuilds the time point from the raw tick count the thread stored.
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::vector<uint8_t> ScriptedRfbServer::received() {
  // Blocks until the script has played out, because the thread is the only writer of received_.
  // Later calls find the thread already joined.
  if (thread_.joinable()) thread_.join();
  return received_;
}

}  // namespace vt::app::testing
