#pragma once
// A slow link for peer tests: a link of the test's own (vt/testing/veth_link.h;
// this end 198.51.100.1, the far end 198.51.100.2), limited to 10 Mbit/s both
// ways (a home uplink, where output queues) and, where the kernel has netem,
// delayed 40 ms each way. Servers on the far side run in that namespace
// (`in_far` makes their sockets there). Needs root (the tests run under
// scripts/netns-run).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers.h"
#include "vt/testing/veth_link.h"

namespace vt::rfb::test {

class SlowLink {
 public:
  static constexpr const char* kNear = "198.51.100.1";
  static constexpr const char* kFar = "198.51.100.2";

  // None when this machine cannot make the link (not root, no `ip` or `tc`,
  // neither netem nor tbf).
  static std::unique_ptr<SlowLink> create() {
    if (!have_program("ip") || !have_program("tc")) return nullptr;
    auto veth = vt::testing::VethLink::create("vt-slow", "vs", kNear, kFar);
    if (!veth) return nullptr;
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
        if (vt::testing::VethLink::run(argv)) return true;
      }
      return false;
    };
    if (!qdisc({}, veth->near_device()) || !qdisc(veth->launcher(), veth->far_device())) return nullptr;
    return std::unique_ptr<SlowLink>(new SlowLink(std::move(veth)));
  }

  const std::string& ns() const { return link_->ns(); }

  // Runs `make` on a thread that has joined the far namespace, so the sockets
  // it opens (a server's listening socket) live there; returns its result.
  template <typename Make>
  auto in_far(Make&& make) const {
    return link_->in_far(std::forward<Make>(make));
  }

 private:
  explicit SlowLink(std::unique_ptr<vt::testing::VethLink> link) : link_(std::move(link)) {}
  std::unique_ptr<vt::testing::VethLink> link_;
};

}  // namespace vt::rfb::test
