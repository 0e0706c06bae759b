#pragma once
// A lossy link for peer tests: a link of the test's own (vt/testing/veth_link.h;
// this end `near_address()`, the far end `far_address()`, on a /24 of
// 10.0.0.0/8 chosen from the process id, so that test programs running side
// by side in one namespace each route to their own link), on which every
// datagram is lost with one probability, both ways and independently. The
// loss is made by the kernel's queueing: netem (`tc qdisc ... netem loss N%`)
// where the kernel has it, else an htb root whose classifier, a classic BPF
// program reading the kernel's random number, sends that share of the packets
// to a class with no room in its queue. Servers on the far side run in that
// namespace (start them through `launcher()`). Needs root (the tests run
// under scripts/netns-run).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vt/testing/veth_link.h"

namespace vt::client::testing {

class LossyLink {
 public:
  // None when this machine cannot make the link (not root, or no `ip` or `tc`
  // that can drop packets).
  static std::unique_ptr<LossyLink> create(double loss) {
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string subnet = "10." + std::to_string(64 + ((pid >> 8) & 127)) + "." + std::to_string(pid & 255) + ".";
    auto veth = vt::testing::VethLink::create("vt-lossy", "vl", subnet + "1", subnet + "2");
    if (!veth) return nullptr;
    if (!drop(loss, {}, veth->near_device()) || !drop(loss, veth->launcher(), veth->far_device())) return nullptr;
    return std::unique_ptr<LossyLink>(new LossyLink(std::move(veth)));
  }

  const std::string& near_address() const { return link_->near_address(); }
  const std::string& far_address() const { return link_->far_address(); }

  // The command prefix that runs a program in the far namespace (it execs the program).
  std::vector<std::string> launcher() const { return link_->launcher(); }

 private:
  explicit LossyLink(std::unique_ptr<vt::testing::VethLink> link) : link_(std::move(link)) {}

  // Loses `loss` of the packets leaving `dev`; `where` runs the commands in its namespace.
  static bool drop(double loss, const std::vector<std::string>& where, const std::string& dev) {
    auto in = [&](std::vector<std::string> argv) {
      std::vector<std::string> full = where;
      full.insert(full.end(), argv.begin(), argv.end());
      return vt::testing::VethLink::run(full);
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

  std::unique_ptr<vt::testing::VethLink> link_;
};

}  // namespace vt::client::testing
