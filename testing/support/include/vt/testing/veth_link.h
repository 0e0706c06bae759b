#pragma once
// A link of the test's own for peer tests: a network namespace joined to the
// test's namespace by a veth pair, this end (`near_device()`) with
// `near_address()` and the far end (`far_device()`, inside the namespace) with
// `far_address()`, both on one /24, and loopback up in the namespace. Servers
// on the far side run in that namespace: programs through `launcher()`,
// sockets of this process through `in_far`. What the link does to the
// packets (loss, delay, rate) is up to its owner, with `tc` on the two
// devices (`run` and `launcher()`). Dropping the link removes the namespace
// and the veth pair with it. Needs root (the tests run under
// scripts/netns-run); Linux only.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vt::testing {

class VethLink {
 public:
  // The namespace is "<ns_prefix>-<pid>-<n>", the devices "<device_prefix><pid>n<n>"
  // and "...f<n>" (pid cut to six digits, so the names fit the kernel's 15
  // characters with a two-letter prefix). None when the link cannot be made
  // (not root, no `ip`).
  static std::unique_ptr<VethLink> create(const std::string& ns_prefix, const std::string& device_prefix,
                                          std::string near_address, std::string far_address) {
    if (::geteuid() != 0) return nullptr;
    std::unique_ptr<VethLink> link(new VethLink());
    static int serial = 0;
    const int n = ++serial;
    const std::string pid = std::to_string(::getpid());
    const std::string short_pid = std::to_string(::getpid() % 1000000);
    link->ns_ = ns_prefix + "-" + pid + "-" + std::to_string(n);
    link->near_device_ = device_prefix + short_pid + "n" + std::to_string(n);
    link->far_device_ = device_prefix + short_pid + "f" + std::to_string(n);
    link->near_ = std::move(near_address);
    link->far_ = std::move(far_address);
    if (!run({"ip", "netns", "add", link->ns_})) return nullptr;
    link->made_ = true;
    const std::string& ns = link->ns_;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "name", link->near_device_, "type", "veth", "peer", "name", link->far_device_},
        {"ip", "link", "set", link->far_device_, "netns", ns},
        {"ip", "addr", "add", link->near_ + "/24", "dev", link->near_device_},
        {"ip", "link", "set", link->near_device_, "up"},
        {"ip", "netns", "exec", ns, "ip", "addr", "add", link->far_ + "/24", "dev", link->far_device_},
        {"ip", "netns", "exec", ns, "ip", "link", "set", link->far_device_, "up"},
        {"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (!run(step)) return nullptr;
    }
    return link;
  }

  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;
  ~VethLink() {
    if (made_) run({"ip", "netns", "del", ns_});
  }

  const std::string& ns() const { return ns_; }
  const std::string& near_device() const { return near_device_; }
  const std::string& far_device() const { return far_device_; }
  const std::string& near_address() const { return near_; }
  const std::string& far_address() const { return far_; }

  // The command prefix that runs a program in the far namespace (it execs the program).
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", ns_}; }

  // Runs `make` on a thread that has joined the far namespace, so the sockets
  // it opens (a server's listening socket) live there; returns its result
  // (a default one when the namespace could not be joined).
  template <typename Make>
  auto in_far(Make&& make) const {
    decltype(make()) result{};
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) result = make();
    }).join();
    return result;
  }

  // Runs a program to its end; true when it exits 0. Its output is discarded.
  static bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  VethLink() = default;

  std::string ns_;
  std::string near_device_;
  std::string far_device_;
  std::string near_;
  std::string far_;
  bool made_ = false;
};

}  // namespace vt::testing
