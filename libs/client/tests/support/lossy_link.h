#pragma once
// A lossy link for peer tests: a network namespace of the test's own, joined
// to the test's namespace by a veth pair (this end `near()`, the far end
// `far()`, on a /24 of 10.0.0.0/8 chosen from the process id, so that test
// programs running side by side in one namespace each route to their own
// link), on which every datagram is lost with one probability, both ways and
// independently. The loss is made by the kernel's queueing: netem
// (`tc qdisc ... netem loss N%`) where the kernel has it, else an htb root
// whose classifier, a classic BPF program reading the kernel's random number,
// sends that share of the packets to a class with no room in its queue.
// Servers on the far side run in that namespace (start them through
// `launcher()`). Needs root (the tests run under scripts/netns-run).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace vt::client::testing {

class LossyLink {
 public:
  // None when this machine cannot make the link (not root, or no `ip` or `tc`
  // that can drop packets).
  static std::unique_ptr<LossyLink> create(double loss) {
    if (::geteuid() != 0) return nullptr;
    std::unique_ptr<LossyLink> link(new LossyLink());
    static int serial = 0;
    const int n = ++serial;
    link->ns_ = "vt-lossy-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    const std::string near = "vl" + std::to_string(::getpid() % 1000000) + "n" + std::to_string(n);
    const std::string far = "vl" + std::to_string(::getpid() % 1000000) + "f" + std::to_string(n);
    if (!run({"ip", "netns", "add", link->ns_})) return nullptr;
    link->made_ = true;
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string subnet = "10." + std::to_string(64 + ((pid >> 8) & 127)) + "." + std::to_string(pid & 255) + ".";
    link->near_ = subnet + "1";
    link->far_ = subnet + "2";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "name", near, "type", "veth", "peer", "name", far},
        {"ip", "link", "set", far, "netns", link->ns_},
        {"ip", "addr", "add", link->near_ + "/24", "dev", near},
        {"ip", "link", "set", near, "up"},
        {"ip", "netns", "exec", link->ns_, "ip", "addr", "add", link->far_ + "/24", "dev", far},
        {"ip", "netns", "exec", link->ns_, "ip", "link", "set", far, "up"},
        {"ip", "netns", "exec", link->ns_, "ip", "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (!run(step)) return nullptr;
    }
    if (!drop(loss, {}, near) || !drop(loss, {"ip", "netns", "exec", link->ns_}, far)) return nullptr;
    return link;
  }

  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;
  // Removing the namespace removes the veth pair with it.
  ~LossyLink() {
    if (made_) run({"ip", "netns", "del", ns_});
  }

  const std::string& near_address() const { return near_; }
  const std::string& far_address() const { return far_; }

  // The command prefix that runs a program in the far namespace (it execs the program).
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", ns_}; }

  // Runs a program to its end; true when it exits 0. Its output is discarded.
  static bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);  // O_WRONLY
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  LossyLink() = default;

  // Loses `loss` of the packets leaving `dev`; `where` runs the commands in its namespace.
  static bool drop(double loss, const std::vector<std::string>& where, const std::string& dev) {
    auto in = [&](std::vector<std::string> argv) {
      std::vector<std::string> full = where;
      full.insert(full.end(), argv.begin(), argv.end());
      return run(full);
    };
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.3f%%", loss * 100);
    if (in({"tc", "qdisc", "add", "dev", dev, "root", "netem", "loss", percent})) return true;
    // Without netem: packets whose random number falls under the threshold go
    // to class 1:20, whose queue holds nothing, so they are dropped.
    const auto threshold = static_cast<uint64_t>(std::llround(loss * 4294967296.0));
    // ld rand (SKF_AD_OFF + SKF_AD_RANDOM); jge threshold -> pass; ret 1:20; ret 0 (the default class 1:10).
    const std::string program = "4,32 0 0 4294963256,53 1 0 " + std::to_string(std::min<uint64_t>(threshold, 4294967295u)) +
                                ",6 0 0 65568,6 0 0 0";
    return in({"tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "10"}) &&
           in({"tc", "class", "add", "dev", dev, "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"}) &&
           in({"tc", "class", "add", "dev", dev, "parent", "1:", "classid", "1:20", "htb", "rate", "8bit", "ceil",
               "8bit"}) &&
           in({"tc", "qdisc", "add", "dev", dev, "parent", "1:20", "pfifo", "limit", "0"}) &&
           in({"tc", "filter", "add", "dev", dev, "parent", "1:", "bpf", "bytecode", program});
  }

  std::string ns_;
  std::string near_;
  std::string far_;
  bool made_ = false;
};

}  // namespace vt::client::testing
