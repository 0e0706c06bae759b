#pragma once
// The UDP sockets of this network namespace as the kernel lists them in
// /proc/net/udp and /proc/net/udp6, with the datagrams each one dropped
// because its receive buffer was full.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vt::testing {

struct UdpSocketRow {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;  // 0 when not connected
  uint64_t drops = 0;
};

inline std::vector<UdpSocketRow> udp_socket_rows() {
  std::vector<UdpSocketRow> rows;
  // "ADDRESS:PORT" in hexadecimal.
  auto port_of = [](const std::string& field) {
    auto colon = field.rfind(':');
    return colon == std::string::npos ? uint16_t{0}
                                      : static_cast<uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
  };
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string s; fields >> s;) f.push_back(s);
      if (f.size() < 13) continue;
      rows.push_back(UdpSocketRow{port_of(f[1]), port_of(f[2]), std::stoull(f.back())});
    }
  }
  return rows;
}

// The drops of the socket bound to `local_port` (0 when there is none).
inline uint64_t udp_drops_at(uint16_t local_port) {
  uint64_t drops = 0;
  for (const auto& r : udp_socket_rows())
    if (r.local_port == local_port) drops += r.drops;
  return drops;
}

}  // namespace vt::testing
