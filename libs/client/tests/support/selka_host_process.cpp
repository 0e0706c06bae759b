/*
 * Starts the test host as a child process through posix_spawnp with its standard output on a pipe,
 * and a thread reads that pipe into timestamped lines kept under a mutex. The constructor waits
 * for the host's key and listening lines to learn its key and port. wait_for_line, lines_with and
 * times_of read those shared lines, signals pause, resume or prompt the host, and stop ends it
 * with SIGTERM, then SIGKILL. test_key and key_arg make fixed key pairs and their hex text.
 */
#include "selka_host_process.h"

// The program runs on Linux only; Windows' tests take the keys.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>

#include <fmt/format.h>

#ifndef _WIN32
extern char** environ;
#endif

namespace vt::client::testing {

std::string selka_host_program() { return std::string(VT_BINARY_DIR) + "/testing/selka-host/selka-host"; }

crypto::KeyPair test_key(uint8_t seed) {
  crypto::Key32 secret{};
  // Each secret byte is seed + 7·i cut to eight bits, so one seed always yields the same key;
  // clamp_secret adjusts it before the public key is derived.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(seed + i * 7);
  secret = crypto::clamp_secret(secret);
  return {secret, crypto::public_key_for(secret)};
}

std::string key_arg(const crypto::KeyPair& key) {
  std::string out;
  // Two lowercase hex digits per secret byte, in order; only the secret goes into the text.
  for (auto b : key.secret) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace vt::client::testing

#ifndef _WIN32
namespace vt::client::testing {

SelkaHostProcess::SelkaHostProcess(std::vector<std::string> args, std::chrono::milliseconds start_limit,
                                   std::vector<std::string> launcher) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed child apart from the dup2'd stdout, so the
  // reader sees end of file once the host's output closes.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string program = selka_host_program();
  std::vector<char*> argv;
  // Launcher words come first, so argv[0] is the launcher when one is given, and that is what
  // posix_spawnp looks up on PATH.
  for (auto& a : launcher) argv.push_back(a.data());
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  // The reader must run before the waits below, which only see lines it has collected.
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
  // The key line gets a fixed 60 s and the listening line `start_limit`; if either is missing,
  // port_ stays 0 and running() is false.
  auto key = wait_for_line("key ", std::chrono::seconds(60));
  auto listening = wait_for_line("listening ", start_limit);
  if (!key || !listening) return;
  // substr(4) and substr(10) drop the prefixes "key " and "listening ".
  key_hex_ = key->substr(4);
  endpoint_ = listening->substr(10);
  auto colon = endpoint_.rfind(':');
  port_ = static_cast<uint16_t>(std::stoi(endpoint_.substr(colon + 1)));
}

SelkaHostProcess::~SelkaHostProcess() {
  stop();
  // stop() makes the child exit first, which closes its output, so the reader ends and the join
  // returns.
  if (reader_.joinable()) reader_.join();
}

void SelkaHostProcess::answer_now() {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

void SelkaHostProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SelkaHostProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void SelkaHostProcess::stop() {
  resume();  // a stopped process would not see SIGTERM until continued
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polls up to 200 times, 60 ms apart (about 12 s), before forcing SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

void SelkaHostProcess::read_output(int fd) {
  std::string partial;
  char buf[4096];
  while (true) {
    // read returns 0 at end of file and -1 on error; both end the loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // Only complete lines are published; a piece without its newline stays in partial until the
    // rest arrives.
    while ((nl = partial.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        // times_ grows in step with lines_, so index i in each describes the same line; times_of
        // relies on this.
        times_.push_back(std::chrono::steady_clock::now());
      }
      changed_.notify_all();
      partial.erase(0, nl + 1);
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> SelkaHostProcess::wait_for_line(const std::string& prefix,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate rescans all lines, so a line that arrived before the call is found too; once
  // output is closed, or on timeout, the result is empty.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return closed_;
  });
  return found;
}

std::vector<std::string> SelkaHostProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> SelkaHostProcess::lines_with(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

}  // namespace vt::client::testing

namespace vt::client::testing {

std::vector<std::chrono::steady_clock::time_point> SelkaHostProcess::times_of(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].starts_with(prefix)) out.push_back(times_[i]);
  return out;
}

}  // namespace vt::client::testing

#endif  // _WIN32
