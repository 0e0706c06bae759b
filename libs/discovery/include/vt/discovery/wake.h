#pragma once
// The Wake-on-LAN sender: before reconnecting to a computer that may be
// asleep, magic packets for its saved MAC addresses go to every broadcast
// address of this PC, 255.255.255.255, its saved LAN address and its host
// address (UDP ports 9 and 7), on a short-lived thread "vantrel-wake" that
// ends with one line on standard error:
// "Vantrel: Wake on LAN for {name}: {count} packets".
#include <span>
#include <vector>

#include "vt/discovery/wake_on_lan.h"
#include "vt/store/computer.h"
#include "vt/store/ip_address.h"

namespace vt::discovery {

// Starts the sender for the computer's valid MAC addresses; false (nothing
// sent, nothing printed) when none of its `wakeAddresses` is valid.
bool start_wake_thread(const vt::store::Computer& computer);

// 255.255.255.255, every broadcast address, the saved local address when it
// is dotted IPv4 and the host when it is a plain IPv4 address outside the
// tailnet range; ascending, each once.
std::vector<Ipv4Address> wake_targets(const vt::store::Computer& computer,
                                                  std::span<const vt::store::IpAddress> broadcasts);

// The thread's body: sends, then writes its line. Returns the datagrams sent.
std::size_t wake_on_lan_thread(const vt::store::Computer& computer, std::span<const MacAddress> macs);

}  // namespace vt::discovery
