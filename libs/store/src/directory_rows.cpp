/*
 * Turns a directory snapshot into display rows and matches those rows against saved computers.
 * merge_discovered builds one row per advertised service name, joining the two service maps. It
 * then adds the scan hits that no service already covers and sorts all rows by lower-cased name,
 * then key. Rows and saved computers are each reduced to key sets built by name_key and
 * address_key, and library_rows hides any row that shares a key with a saved computer or an
 * earlier row. computer_from_row turns a chosen row into a new Computer.
 */
#include "vt/store/directory_rows.h"

#include <algorithm>
#include <fmt/core.h>

#include "vt/base/utf8.h"
#include "vt/net/host_address.h"
#include "vt/store/targets.h"
#include "vt/store/text_case.h"

namespace vt::store {

namespace {

// The plain letter of an accented small Latin letter, 0 for none.
char plain_letter(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': return 'a';
    case U'ç': case U'ć': case U'č': return 'c';
    case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ę': case U'ě': return 'e';
    case U'ì': case U'í': case U'î': case U'ï': case U'ī': return 'i';
    case U'ñ': case U'ń': case U'ň': return 'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': return 'o';
    case U'ù': case U'ú': case U'û': case U'ü': case U'ū': case U'ů': return 'u';
    case U'ý': case U'ÿ': return 'y';
    case U'ß': case U'ś': case U'š': return 's';
    case U'ź': case U'ż': case U'ž': return 'z';
    case U'ř': return 'r';
    case U'ł': return 'l';
    // Characters outside this table give 0; fold_name lower-cases its text before calling here.
    default: return 0;
  }
}

// The typographic right quote counts as an apostrophe too, so Owner’s and Owner's fold alike.
bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'`' || c == U'\u2019'; }

// Only the end of the banner is tested; a banner ending in 889 marks the host as a likely Mac.
bool banner_says_mac(std::string_view banner) { return banner.ends_with("889"); }

// Only A to Z change; other bytes, including UTF-8 sequences, pass through unchanged.
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

// Reduces text to lower-case ASCII letters and digits joined by single hyphens. Accented letters
// map to plain ones, apostrophes vanish, and any other run of characters becomes one hyphen, so
// Owner's Café Mac becomes owners-cafe-mac.
std::string fold_name(std::string_view text) {
  std::string lower = lowercase_full(text);
  std::string out;
  std::size_t i = 0;
  while (i < lower.size()) {
    char32_t c = base::utf8_next(lower, i);
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      out += static_cast<char>(c);
    } else if (char p = plain_letter(c)) {
      out += p;
    } else if (is_apostrophe(c)) {
      continue;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  // Leading and trailing hyphens are cut, and text with no letter or digit folds to the empty
  // string.
  std::size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

std::optional<std::string> name_key(std::string_view text) {
  std::string_view kept = text;
  // A dotted name with no space is treated as a host name and cut at its first dot, so host.local
  // keys as name:host. My Mac.local keeps its dotted part and folds to name:my-mac-local.
  if (text.find('.') != std::string_view::npos && text.find(' ') == std::string_view::npos) {
    kept = text.substr(0, text.find('.'));
  }
  std::string folded = fold_name(kept);
  // A name that folds to nothing gives no key, rather than a key shared by every such name.
  if (folded.empty()) return std::nullopt;
  return "name:" + folded;
}

std::optional<std::string> address_key(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  std::string_view bare = t;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  // Literal addresses are keyed by their text lower-cased as written, not re-formatted. Anything
  // else falls back to a name key of the trimmed text.
  if (net::parse_ipv4(bare) || net::parse_ipv6(bare)) return "ip:" + ascii_lowered(bare);
  return name_key(t);
}

// Guesses the first name of a device's owner and returns it folded with hyphens removed, or
// nothing.
std::optional<std::string> owner_key(std::string_view device_name) {
  std::string lowered = lowercase_full(device_name);
  std::string_view s = lowered;
  std::optional<std::string_view> owner;
  std::size_t best = std::string_view::npos;
  std::size_t best_len = 0;
  // Among the connector words, the one found furthest right wins and whatever follows it is the
  // owner, so MacBook di Owner gives owner. A match at position 0 is ignored.
  for (std::string_view word : {" di ", " de ", " del ", " von ", " van "}) {
    std::size_t at = s.rfind(word);
    if (at == std::string_view::npos || at == 0) continue;
    if (best == std::string_view::npos || at > best) {
      best = at;
      best_len = word.size();
    }
  }
  if (best != std::string_view::npos) {
    owner = s.substr(best + best_len);
  } else {
    // A possessive is tried only when no connector word is present; it takes the text before the
    // first 's, as in Owner's MacBook.
    for (std::string_view form : {"\u2019s ", "'s "}) {
      std::size_t at = s.find(form);
      if (at != std::string_view::npos && at != 0) {
        owner = s.substr(0, at);
        break;
      }
    }
  }
  if (!owner) return std::nullopt;
  // First word, words separated by Unicode white space.
  std::string_view rest = base::trim_unicode_space(*owner);
  std::size_t i = 0, word_end = 0;
  // word_end moves past each non-space code point, so it stops at the byte where the first white
  // space begins.
  while (i < rest.size()) {
    char32_t c = base::utf8_next(rest, i);
    if (base::is_unicode_space(c)) break;
    word_end = i;
  }
  std::string_view word = rest.substr(0, word_end);
  if (word.empty()) return std::nullopt;
  std::string folded = fold_name(word);
  // Hyphens are removed after folding, so Ab-Cd gives abcd; a word with no letter or digit gives
  // nothing.
  std::erase(folded, '-');
  if (folded.empty()) return std::nullopt;
  return folded;
}

// Ranks addresses, lower is preferred: private IPv4 (10/8, 172.16/12, 192.168/16) is 0, other IPv4
// is 1, loopback 127/8 is 2, IPv6 is 3, and link-local fe80::/10 is 4.
int address_rank(const IpAddress& a) {
  if (a.is_v4()) {
    auto o = a.v4();
    if (o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168)) return 0;
    if (o[0] == 127) return 2;
    return 1;
  }
  if (a.octets[0] == 0xfe && (a.octets[1] & 0xC0) == 0x80) return 4;
  return 3;
}

// Picks the lowest-ranked address. stable_sort keeps the announced order among equal ranks, so of
// two private IPv4 addresses the first one listed wins.
std::optional<IpAddress> preferred_address(const BrowsedService& service) {
  if (service.addresses.empty()) return std::nullopt;
  std::vector<IpAddress> copy = service.addresses;
  std::stable_sort(copy.begin(), copy.end(),
                   [](const IpAddress& x, const IpAddress& y) { return address_rank(x) < address_rank(y); });
  return copy.front();
}

namespace {

// The order of two rows given their lower-cased names: by name, then by key.
bool row_order_is_less(std::string_view lower_a, const RowKey& key_a, std::string_view lower_b, const RowKey& key_b) {
  if (lower_a != lower_b) return lower_a < lower_b;
  return key_a < key_b;
}

}  // namespace

// Each comparison lower-cases both names, whereas merge_discovered lower-cases each name once
// before sorting.
bool row_is_less(const DirectoryRow& a, const DirectoryRow& b) {
  return row_order_is_less(lowercase_full(a.name), a.key, lowercase_full(b.name), b.key);
}

std::vector<DirectoryRow> merge_discovered(const DirectorySnapshot& snapshot) {
  // A std::set holds each service name once, in byte order, whether the name appears in one map or
  // both.
  std::set<std::string> names;
  for (const auto& [name, _] : snapshot.selka_services) names.insert(name);
  for (const auto& [name, _] : snapshot.vnc_services) names.insert(name);

  std::vector<DirectoryRow> rows;
  for (const auto& name : names) {
    auto s_it = snapshot.selka_services.find(name);
    auto v_it = snapshot.vnc_services.find(name);
    const BrowsedService* selka = s_it == snapshot.selka_services.end() ? nullptr : &s_it->second;
    const BrowsedService* vnc = v_it == snapshot.vnc_services.end() ? nullptr : &v_it->second;
    DirectoryRow row;
    if (selka) {
      // The platform comes only from the selka service's p TXT entry, so a VNC-only row has none.
      auto p = selka->txt.find("p");
      if (p != selka->txt.end()) row.platform = parse_platform(std::string_view(p->second));
    }
    std::optional<IpAddress> candidate;
    std::optional<IpAddress> selka_pref = selka ? preferred_address(*selka) : std::nullopt;
    // The LAN address comes from the selka service when its preferred address is IPv4, and
    // otherwise from the VNC service. An IPv6 preference on either side gives no LAN address from
    // that side.
    if (selka_pref && selka_pref->is_v4()) {
      candidate = selka_pref;
    } else if (vnc) {
      auto vnc_pref = preferred_address(*vnc);
      if (vnc_pref && vnc_pref->is_v4()) candidate = vnc_pref;
    }
    // An address in the tailnet range is never shown as a LAN address.
    if (candidate && !in_tailnet_v4_range(*candidate)) row.lan_address = candidate->to_string();
    row.name = name;
    row.key = {RowKey::Kind::Service, name};
    if (auto t = snapshot.tailnet_names.find(name); t != snapshot.tailnet_names.end()) row.tailnet_address = t->second;
    // The selka endpoint may use an IPv6 address, unlike the LAN address.
    if (selka && selka_pref) row.selka_endpoint = endpoint_text(*selka_pref, selka->port);
    row.vnc_port = vnc ? vnc->port : kDefaultVncPort;
    // An absent platform counts as a likely Mac; only a Windows platform clears the flag.
    row.likely_mac = row.platform != HostPlatform::Windows;
    row.has_selka = selka != nullptr;
    row.has_vnc = vnc != nullptr;
    rows.push_back(std::move(row));
  }

  // A scan hit is dropped when its address belongs to any advertised service or to this machine.
  // It is also dropped when its host name folds to the same text as a service row's name.
  std::set<std::string> folded_names;
  for (const auto& row : rows) folded_names.insert(fold_name(row.name));
  std::set<IpAddress> service_addresses;
  for (const auto* map : {&snapshot.selka_services, &snapshot.vnc_services}) {
    for (const auto& [_, service] : *map) service_addresses.insert(service.addresses.begin(), service.addresses.end());
  }

  for (const auto& [address, hit] : snapshot.scan_hits) {
    if (service_addresses.contains(address) || snapshot.own_addresses.contains(address)) continue;
    if (hit.host_name && folded_names.contains(fold_name(*hit.host_name))) continue;
    DirectoryRow row;
    if (hit.host_name) {
      row.name = *hit.host_name;
    } else if (banner_says_mac(hit.banner)) {
      row.name = "Mac";
    } else {
      row.name = snapshot.default_vnc_name;
    }
    std::string text = address.to_string();
    // Scanned rows are keyed by address text; the hit map has one entry per address, so no two
    // scanned rows share a key.
    row.key = {RowKey::Kind::Scanned, text};
    row.lan_address = text;
    row.vnc_port = hit.port;
    row.likely_mac = banner_says_mac(hit.banner);
    row.has_selka = false;
    row.has_vnc = true;
    rows.push_back(std::move(row));
  }

  // Lower-case each name once, then sort.
  std::vector<std::pair<std::string, DirectoryRow>> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) keyed.emplace_back(lowercase_full(row.name), std::move(row));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return row_order_is_less(a.first, a.second.key, b.first, b.second.key);
  });
  std::vector<DirectoryRow> out;
  out.reserve(keyed.size());
  for (auto& [_, row] : keyed) out.push_back(std::move(row));
  return out;
}

// A row's own key becomes an address key for scanned rows or a name key for service rows. Address
// keys for its tailnet and LAN addresses are added when present.
KeySet row_keys(const DirectoryRow& row) {
  KeySet keys;
  auto add = [&](std::optional<std::string> k) {
    if (k) keys.insert(std::move(*k));
  };
  add(row.key.kind == RowKey::Kind::Scanned ? address_key(row.key.text) : name_key(row.key.text));
  if (row.tailnet_address) add(address_key(*row.tailnet_address));
  if (row.lan_address) add(address_key(*row.lan_address));
  return keys;
}

// Collects every way a saved computer may be recognized: its bonjour_name and selka service name,
// the host part of its host string, its tailscale and local addresses, and its display name. Keys
// that cannot be built are skipped.
KeySet computer_keys(const Computer& c) {
  KeySet keys;
  auto add = [&](std::optional<std::string> k) {
    if (k) keys.insert(std::move(*k));
  };
  if (c.bonjour_name) add(name_key(*c.bonjour_name));
  if (c.selka_service_name) add(name_key(*c.selka_service_name));
  add(address_key(net::split_host_port(c.host).first));
  if (c.tailscale_address) add(address_key(*c.tailscale_address));
  if (c.local_address) add(address_key(*c.local_address));
  add(name_key(c.name));
  return keys;
}

KeySet saved_computer_keys(std::span<const Computer> computers) {
  KeySet keys;
  for (const auto& c : computers) keys.merge(computer_keys(c));
  return keys;
}

// Service rows are considered before scanned rows, each group in merge_discovered order. A row is
// hidden if any of its keys is already taken by a saved computer or an earlier kept row. Kept rows
// add their keys, so a scanned row at the same LAN address as a kept service row is hidden.
std::vector<DirectoryRow> library_rows(const DirectorySnapshot& snapshot, std::span<const Computer> computers) {
  KeySet taken = saved_computer_keys(computers);
  std::vector<DirectoryRow> services, scanned;
  for (auto& row : merge_discovered(snapshot)) {
    (row.key.kind == RowKey::Kind::Service ? services : scanned).push_back(std::move(row));
  }
  std::vector<DirectoryRow> out;
  for (auto* group : {&services, &scanned}) {
    for (auto& row : *group) {
      KeySet keys = row_keys(row);
      bool seen = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return taken.contains(k); });
      if (seen) continue;
      taken.merge(keys);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// A scanned row becomes a computer addressed by the row's IP text and VNC port. A service row puts
// the service name in bonjour_name and leaves the host empty.
Computer computer_from_row(const DirectoryRow& row) {
  bool scanned = row.key.kind == RowKey::Kind::Scanned;
  Computer c = new_computer(row.name, scanned ? std::string_view(row.key.text) : std::string_view());
  if (scanned) {
    c.port = row.vnc_port;
  } else {
    c.bonjour_name = row.key.text;
  }
  c.tailscale_address = row.tailnet_address;
  c.local_address = row.lan_address;
  c.has_realtime_host = row.has_selka;
  if (row.platform) c.host_platform = std::string(host_platform_text(*row.platform));
  // The user name is guessed from the row name only for likely Macs, and it is empty when no owner
  // is found.
  if (row.likely_mac) c.username = owner_key(row.name).value_or("");
  // Both services give Automatic, a selka service alone gives Vantrel, and any other row gives
  // ScreenSharing.
  if (row.has_selka && row.has_vnc) {
    c.connection_mode = ConnectionMode::Automatic;
  } else if (row.has_selka) {
    c.connection_mode = ConnectionMode::Vantrel;
  } else {
    c.connection_mode = ConnectionMode::ScreenSharing;
  }
  return c;
}

// Matches book anywhere in the lower-cased name, so MacBook and Notebook both count.
bool looks_like_laptop(const DirectoryRow& row) {
  return lowercase_full(row.name).find("book") != std::string::npos;
}

}  // namespace vt::store
