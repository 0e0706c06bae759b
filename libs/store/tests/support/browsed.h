/*
 * Builds BrowsedService values for directory tests: service parses each address with ip and stores
 * the port (5960 unless given) and an optional platform under TXT key "p".
 */
#pragma once
// Services as the LAN browser reports them, for the directory's tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vt/store/directory.h"

namespace vt::store::testing {

inline IpAddress ip(std::string_view text) {
  auto a = parse_ip_address(text);
  EXPECT_TRUE(a) << text;
  // If parsing fails the test is marked failed but keeps running with a default IpAddress.
  return a.value_or(IpAddress{});
}

inline BrowsedService service(std::string name, std::vector<std::string_view> addresses, uint16_t port = 5960,
                              std::optional<std::string> platform = {}) {
  BrowsedService s;
  s.name = std::move(name);
  for (auto a : addresses) s.addresses.push_back(ip(a));
  s.port = port;
  if (platform) s.txt["p"] = *platform;
  return s;
}

}  // namespace vt::store::testing
