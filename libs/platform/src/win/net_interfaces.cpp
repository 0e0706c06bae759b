// This machine's interfaces and the system resolver on Windows: the adapter
// list of GetAdaptersAddresses and Winsock's name functions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "vt/platform/net_interfaces.h"
#include "wide.h"

namespace vt::platform {
namespace {

// The first guess at the list's size in bytes; when it is too small, GetAdaptersAddresses writes
// the size it needs into `size`, and the loop below grows the buffer to that.
constexpr ULONG kFirstBufferSize = 16 * 1024;
constexpr int kListTries = 4;  // the list may grow between the size query and the read

// Winsock is started once for the process and left running.
bool winsock_ready() {
  // A function-local static is set up once, even with several threads calling; a failed WSAStartup
  // is remembered and never retried.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::optional<IpBytes> ip_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpBytes ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::array<uint8_t, 4> mask_of(unsigned prefix_length) {
  // Zero is handled on its own because shifting a 32-bit value by 32 is undefined; for example,
  // prefix 24 gives ~(0xFFFFFFFF >> 24) = 0xFFFFFF00, which is 255.255.255.0.
  const uint32_t bits = prefix_length == 0 ? 0 : prefix_length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
  return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits)};
}

}  // namespace

std::optional<std::vector<InterfaceEntry>> read_interfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<uint8_t> buffer(kFirstBufferSize);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Each overflowing call leaves the needed size in `size`, so the next pass resizes and tries
  // again; a list still overflowing after four calls ends in nullopt below.
  for (int i = 0; i < kListTries && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                &size);
  }
  // No adapters is an empty list, kept apart from a failed call, which gives nullopt.
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceEntry>{};
  if (rc != ERROR_SUCCESS) return std::nullopt;
  std::vector<InterfaceEntry> out;
  // The adapters form a linked list inside `buffer`, so `buffer` must outlive this walk.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    const std::string name = win::utf8_from_wide_z(a->FriendlyName);
    const bool point_to_point = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Each unicast address becomes one entry carrying its adapter's name and link type, so an
    // adapter without IPv4 or IPv6 addresses adds nothing.
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto ip = ip_of(u->Address.lpSockaddr);
      if (!ip) continue;
      InterfaceEntry e;
      e.name = name;
      e.address = *ip;
      e.point_to_point = point_to_point;
      // IPv6 entries get neither a netmask nor a broadcast address.
      if (!ip->v6) {
        // The netmask is the address's on-link prefix.
        const unsigned prefix = u->OnLinkPrefixLength <= 32 ? u->OnLinkPrefixLength : 32;
        e.netmask = mask_of(prefix);
        // Windows names no broadcast address: a broadcast link's is the
        // subnet's last address (none for loopback, point-to-point links and
        // subnets of one or two addresses).
        if (!loopback && !point_to_point && prefix < 31) {
          std::array<uint8_t, 4> b{};
          for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(ip->bytes[k] | ~(*e.netmask)[k]);
          e.broadcast = b;
        }
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::optional<std::string> reverse_lookup_name(const std::array<uint8_t, 4>& address) {
  if (!winsock_ready()) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, address.data(), 4);
  wchar_t host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the call fail when no name is found, rather than return the address as text,
  // so that case yields nullopt.
  if (::GetNameInfoW(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, NI_MAXHOST, nullptr, 0, NI_NAMEREQD) !=
      0) {
    return std::nullopt;
  }
  return win::utf8_from_wide(host);
}

std::optional<std::string> machine_host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  // On success `size` holds the characters written without the NUL; a name longer than the buffer
  // makes the call fail and yields nullopt.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return std::nullopt;
  return win::utf8_from_wide(std::wstring_view(name, size));
}

std::optional<std::vector<IpBytes>> resolve_host_addresses(const std::string& name) {
  if (!winsock_ready()) return std::nullopt;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ADDRINFOW* res = nullptr;
  // The service "0" keeps the lookup to addresses only; the returned list must be freed with
  // FreeAddrInfoW.
  if (::GetAddrInfoW(win::wide_from_utf8(name).c_str(), L"0", &hints, &res) != 0) return std::nullopt;
  std::vector<IpBytes> out;
  for (ADDRINFOW* a = res; a != nullptr; a = a->ai_next) {
    // Addresses keep the resolver's order and any duplicates; entries of other families are
    // dropped.
    if (auto ip = ip_of(a->ai_addr)) out.push_back(*ip);
  }
  ::FreeAddrInfoW(res);
  return out;
}

}  // namespace vt::platform
