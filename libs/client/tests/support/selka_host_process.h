#pragma once
// The Selka test host program (testing/selka-host) started as a child
// process for end-to-end tests: its log lines are collected on a thread so a
// test can wait for one, and the host is always stopped (SIGTERM, then
// SIGKILL) when the object goes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vt/crypto/keys.h"

namespace vt::client::testing {

class SelkaHostProcess {
 public:
  // Starts the host with `args` (for example {"--bind", "::1"}); waits until it
  // listens, at most `start_limit` (a host that prepares its video takes
  // longer). Check `running()` afterwards. A `launcher` runs the host in
  // another place (for example {"vt-lan", "exec", STATE, "host"}: a network
  // namespace); it must end by exec'ing the host, so that signals reach it.
  explicit SelkaHostProcess(std::vector<std::string> args,
                            std::chrono::milliseconds start_limit = std::chrono::seconds(60),
                            std::vector<std::string> launcher = {});
  ~SelkaHostProcess();
  SelkaHostProcess(const SelkaHostProcess&) = delete;
  SelkaHostProcess& operator=(const SelkaHostProcess&) = delete;

  bool running() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT", as an endpoint text.
  const std::string& endpoint() const { return endpoint_; }
  const std::string& public_key_hex() const { return key_hex_; }

  // Waits for a log line that starts with `prefix`; returns it.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;
  // Log lines starting with `prefix`.
  std::vector<std::string> lines_with(const std::string& prefix) const;
  // When each line starting with `prefix` arrived.
  std::vector<std::chrono::steady_clock::time_point> times_of(const std::string& prefix) const;

  // A host started with --answer-on-signal answers from now on.
  void answer_now();
  // The host goes silent (SIGSTOP: it reads and sends nothing) and comes back
  // (SIGCONT) with its state and socket as they were.
  void pause();
  void resume();

  void stop();

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string endpoint_;
  std::string key_hex_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool closed_ = false;
};

// The path of the built host program.
std::string selka_host_program();

// A fixed key pair made from one seed byte, and its secret as the program's --key text.
crypto::KeyPair test_key(uint8_t seed);
std::string key_arg(const crypto::KeyPair& key);

}  // namespace vt::client::testing
