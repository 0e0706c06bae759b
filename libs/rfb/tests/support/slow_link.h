#pragma once
// A slow link for peer tests: a network namespace of the test's own, joined to
// the test's namespace by a veth pair (this end 198.51.100.1, the far end
// 198.51.100.2), limited to 10 Mbit/s both ways (a home uplink, where output
// queues) and, where the kernel has netem, delayed 40 ms each way. Servers
// on the far side run in that namespace (`in_far` makes their sockets
// there). Needs root (the tests run under scripts/netns-run).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "peers.h"

namespace vt::rfb::test {

class SlowLink {
 public:
  static constexpr const char* kNear = "198.51.100.1";
  static constexpr const char* kFar = "198.51.100.2";

  // None when this machine cannot make the link (not root, no `ip` or `tc`,
  // neither netem nor tbf).
  static std::unique_ptr<SlowLink> create() {
    if (::geteuid() != 0 || !have_program("ip") || !have_program("tc")) return nullptr;
    std::unique_ptr<SlowLink> link(new SlowLink());
    static int serial = 0;
    const int n = ++serial;
    link->ns_ = fmt::format("vt-slow-{}-{}", ::getpid(), n);
    const std::string near = fmt::format("vs{}n{}", ::getpid() % 1000000, n);
    const std::string far = fmt::format("vs{}f{}", ::getpid() % 1000000, n);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", link->ns_},
        {"ip", "link", "add", near, "type", "veth", "peer", "name", far},
        {"ip", "link", "set", far, "netns", link->ns_},
        {"ip", "addr", "add", std::string(kNear) + "/24", "dev", near},
        {"ip", "link", "set", near, "up"},
        {"ip", "netns", "exec", link->ns_, "ip", "addr", "add", std::string(kFar) + "/24", "dev", far},
        {"ip", "netns", "exec", link->ns_, "ip", "link", "set", far, "up"},
        {"ip", "netns", "exec", link->ns_, "ip", "link", "set", "lo", "up"},
    };
    link->made_ = true;
    for (const auto& step : steps) {
      if (!run(step)) return nullptr;
    }
    // netem (40 ms each way, 10 Mbit/s) where the kernel has it, else a
    // token bucket at the same rate.
    auto qdisc = [&](const std::vector<std::string>& where, const std::string& dev) {
      for (const char* spec : {"netem delay 40ms rate 10mbit", "tbf rate 10mbit burst 32kbit latency 400ms"}) {
        std::vector<std::string> argv = where;
        for (std::string a : {"tc", "qdisc", "add", "dev"}) argv.push_back(a);
        argv.push_back(dev);
        argv.push_back("root");
        for (std::string rest = spec; !rest.empty();) {
          const std::size_t end = std::min(rest.find(' '), rest.size());
          argv.push_back(rest.substr(0, end));
          rest = end < rest.size() ? rest.substr(end + 1) : "";
        }
        if (run(argv)) return true;
      }
      return false;
    };
    if (!qdisc({}, near) || !qdisc({"ip", "netns", "exec", link->ns_}, far)) return nullptr;
    return link;
  }

  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  // Removing the namespace removes the veth pair with it.
  ~SlowLink() {
    if (made_) run({"ip", "netns", "del", ns_});
  }

  const std::string& ns() const { return ns_; }

  // Runs `make` on a thread that has joined the far namespace, so the sockets
  // it opens (a server's listening socket) live there; returns its result.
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

 private:
  SlowLink() = default;
  std::string ns_;
  bool made_ = false;
};

}  // namespace vt::rfb::test
