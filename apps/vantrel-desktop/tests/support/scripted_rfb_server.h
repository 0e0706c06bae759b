#pragma once
// A tiny RFB server that plays a fixed script to one client on a loopback
// port: send bytes, read a number of bytes, pause, then close. Used to serve
// hostile bytes at any point of a session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vt::app::testing {

struct ScriptStep {
  struct Send {
    std::vector<uint8_t> bytes;
  };
  struct Read {
    std::size_t count;
  };
  struct Pause {
    std::chrono::milliseconds time;
  };
  std::variant<Send, Read, Pause> step;
};
using Script = std::vector<ScriptStep>;

// Script helpers.
ScriptStep send(std::vector<uint8_t> bytes);
ScriptStep read(std::size_t count);
ScriptStep pause(std::chrono::milliseconds time);
void put16(std::vector<uint8_t>& out, uint16_t v);
void put32(std::vector<uint8_t>& out, uint32_t v);
// ServerInit: a 32-bit true-colour little-endian pixel format (shifts 16, 8, 0).
std::vector<uint8_t> server_init(uint16_t width, uint16_t height, std::string name = "scripted",
                                 std::optional<uint32_t> declared_name_length = std::nullopt);
// RFB 3.8 with security None up to ClientInit (the client's side read).
Script handshake_none();
// A FramebufferUpdate header with `rects` rectangles, and a rectangle header.
std::vector<uint8_t> update_header(uint16_t rects);
void rect_header(std::vector<uint8_t>& out, uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding);
std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& data);

class ScriptedRfbServer {
 public:
  // Listens on 127.0.0.1; plays `script` to the first client, then closes it.
  explicit ScriptedRfbServer(Script script);
  ~ScriptedRfbServer();
  ScriptedRfbServer(const ScriptedRfbServer&) = delete;
  ScriptedRfbServer& operator=(const ScriptedRfbServer&) = delete;
  uint16_t port() const { return port_; }
  // Every byte the client sent (valid once the script is over).
  std::vector<uint8_t> received();
  // When the client's connection was taken (none yet: nullopt). Time limits
  // of a run are measured from here, after the client program's start-up.
  std::optional<std::chrono::steady_clock::time_point> accepted_at() const;

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<uint8_t> received_;
  std::atomic<std::chrono::steady_clock::rep> accepted_ticks_{0};  // 0: not yet
  std::jthread thread_;
};

}  // namespace vt::app::testing
