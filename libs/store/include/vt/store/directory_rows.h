#pragma once
// Discovered entries as the library window lists them, the matching keys that
// tell whether an entry is already saved, and the text normalisations with
// which host names are compared. Pure functions over a `DirectorySnapshot`
// and the caller's own computers; any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/store/computer.h"
#include "vt/store/directory.h"

namespace vt::store {

struct RowKey {
  enum class Kind : uint8_t { Service, Scanned };  // services order first
  Kind kind = Kind::Service;
  std::string text;  // instance name, or the scanned IPv4 address
  auto operator<=>(const RowKey&) const = default;
};

struct DirectoryRow {
  std::string name;
  RowKey key;
  std::optional<std::string> tailnet_address;
  std::optional<std::string> selka_endpoint;
  std::optional<std::string> lan_address;
  uint16_t vnc_port = kDefaultVncPort;
  bool likely_mac = false;
  bool has_selka = false;
  bool has_vnc = false;
  std::optional<HostPlatform> platform;
  bool operator==(const DirectoryRow&) const = default;
};

// Ordered sets of "name:{}" and "ip:{}" texts.
using KeySet = std::set<std::string>;

std::vector<DirectoryRow> merge_discovered(const DirectorySnapshot& snapshot);
bool row_is_less(const DirectoryRow& a, const DirectoryRow& b);
// The entries that match no saved computer and no earlier entry; service
// entries first.
std::vector<DirectoryRow> library_rows(const DirectorySnapshot& snapshot, std::span<const Computer> computers);
Computer computer_from_row(const DirectoryRow& row);

KeySet row_keys(const DirectoryRow& row);
KeySet computer_keys(const Computer& c);
KeySet saved_computer_keys(std::span<const Computer> computers);

// "name:" + fold_name of the first label (of the whole text when it has a blank).
std::optional<std::string> name_key(std::string_view text);
// "ip:" + the lower-cased address for an IP address text, else name_key.
std::optional<std::string> address_key(std::string_view text);
// Lower-cased, Latin accents stripped, apostrophes dropped, any other
// character a single "-", no "-" at either end.
std::string fold_name(std::string_view text);
// The account name guessed from a device name ("Mario's MacBook" -> "mario").
std::optional<std::string> owner_key(std::string_view device_name);

// Private IPv4, other IPv4, loopback, IPv6, link-local IPv6 (service order on ties).
std::optional<IpAddress> preferred_address(const BrowsedService& service);
int address_rank(const IpAddress& a);
bool looks_like_laptop(const DirectoryRow& row);

}  // namespace vt::store
