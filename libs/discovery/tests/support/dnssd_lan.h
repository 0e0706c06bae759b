#pragma once
// A namespace LAN with avahi-daemons on both sides (as Debian ships them: IPv6
// on, so every host also has a link-local IPv6 address), and services
// announced with avahi-publish on the host side. The discovery tests and the
// program's --discover tests share it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/store/ip_address.h"
#include "vt/testing/lan.h"

namespace vt::discovery::test {

inline const store::IpAddress kHostAddress = store::IpAddress::from_v4({198, 51, 100, 1});

// A side's link-local address as the viewer reaches it: over its own end of
// the link.
inline store::IpAddress link_local(const vt::testing::Lan& lan, vt::testing::Lan::Side side) {
  using vt::testing::Lan;
  std::string text = lan.link_local(side);
  EXPECT_FALSE(text.empty()) << "no link-local address on " << Lan::name(side);
  auto ip = vt::store::parse_ip_address(text + "%" + Lan::device(Lan::Side::View));
  return ip.value_or(store::IpAddress{});
}

class DnssdLan : public vt::testing::LanTest {
 protected:
  vt::testing::Lan::Process publish(const std::string& name, const std::string& type, int port,
                                    std::vector<std::string> txt = {}) {
    std::vector<std::string> argv{"avahi-publish", "-s", name, type, std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    return lan->spawn(vt::testing::Lan::Side::Host, argv, "publish.log");
  }
};

}  // namespace vt::discovery::test
