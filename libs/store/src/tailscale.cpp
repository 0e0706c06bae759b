/*
 * Reads and writes the tailnet side of the store: a credential as JSON in either a tagged map or a
 * tag-first sequence, the form body of a client-credentials token request, and the devices list of
 * a response. Parsed devices then go through the derived-value helpers. A device counts as online
 * from its control flag or a recent lastSeen time, gets a display name, and is sorted with online
 * devices first. The same helpers turn a device into a new Computer record. Through its address
 * and name keys they also drop devices that a saved or shown computer already covers.
 */
#include "vt/base/text.h"
#include "vt/store/tailscale.h"

#include <algorithm>
#include <array>
#include <fmt/core.h>

#include "vt/base/utf8.h"
#include "vt/net/host_address.h"
#include "vt/store/directory_rows.h"
#include "vt/store/text_case.h"

namespace vt::store {

namespace {
using base::split;

// Index 0 is the OAuth form and index 1 the API-key form; make and field_names below rely on that
// order.
constexpr std::array<std::string_view, 2> kCredentialKinds{"oauth", "apiKey"};
// Positions here are the indexes the device reader switches on and the bits of its seen mask, so
// their order must not change; indexes 0 and 1 are the required keys.
constexpr std::array<std::string_view, 7> kDeviceKeys{"id",        "name",     "hostname",          "os",
                                                      "addresses", "lastSeen", "connectedToControl"};
constexpr std::array<std::string_view, 1> kResponseKeys{"devices"};

// Stores a successful read into field and forwards a failed one unchanged, so each case of a
// record reader fits on one line.
template <class T, class U>
JsonResult<void> assign(T& field, JsonResult<U> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

// An optional sign, then one or more ASCII digits, within signed 64 bits.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // A negative value may reach 2^63, one more than the positive bound, so INT64_MIN parses. The
  // check before each digit keeps v*10+d within limit: for a positive text, 9223372036854775807
  // passes and 9223372036854775808 fails.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negation is done in unsigned arithmetic, so for v = 2^63 the result converts to INT64_MIN
  // without a signed overflow.
  return static_cast<int64_t>(negative ? uint64_t{0} - v : v);
}

// Lets a fully qualified name such as "pc.example." be handled like "pc.example".
std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Null gives an empty optional rather than an error, so a null connectedToControl leaves the
// online state to lastSeen.
JsonResult<std::optional<bool>> read_optional_bool(JsonReader& r) {
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<bool>{};
  auto b = r.read_bool();
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>{*b};
}

}  // namespace

// ---------------------------------------------------------------- credential

std::string credential_to_json(const Credential& credential) {
  // The tag is written first, in the map form that credential_from_json reads back.
  std::string out = "{\"kind\":";
  if (const auto* oauth = std::get_if<Credential::Oauth>(&credential.value)) {
    write_json_string(out, "oauth");
    out += ",\"clientId\":";
    write_json_string(out, oauth->client_id);
    out += ",\"clientSecret\":";
    write_json_string(out, oauth->client_secret);
  } else {
    write_json_string(out, "apiKey");
    out += ",\"key\":";
    write_json_string(out, std::get<Credential::ApiKey>(credential.value).key);
  }
  out += '}';
  return out;
}

JsonResult<Credential> credential_from_json(std::string_view text) {
  return read_json_document(text, [&](JsonReader& r) -> JsonResult<Credential> {
    // Builds the credential from strings already in field_names order: two for OAuth, one for an
    // API key.
    auto make = [](std::size_t kind, std::vector<std::string> fields) {
      Credential c;
      if (kind == 0) {
        c.value = Credential::Oauth{std::move(fields[0]), std::move(fields[1])};
      } else {
        c.value = Credential::ApiKey{std::move(fields[0])};
      }
      return c;
    };
    auto field_names = [](std::size_t kind) -> std::vector<std::string_view> {
      if (kind == 0) return {"clientId", "clientSecret"};
      return {"key"};
    };

    // Sequence form: the tag first, then exactly the kind's fields in order, as in
    // ["oauth","id","secret"]; any other count of fields is a Length error.
    if (r.peek() == JsonToken::Array) {
      if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error(JsonErrorKind::Length, "invalid length 0, expected a tag"));
      auto kind = r.peek() == JsonToken::String ? read_unit_variant(r, kCredentialKinds)
                                                : JsonResult<std::size_t>(std::unexpected(r.type_error("a tag string")));
      if (!kind) return std::unexpected(kind.error());
      std::vector<std::string> fields;
      std::size_t want = field_names(*kind).size();
      for (;;) {
        auto next = r.next_element();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        // An extra element is reported as soon as it appears, before it is read.
        if (fields.size() == want) {
          return std::unexpected(r.error(JsonErrorKind::Length, fmt::format("invalid length, expected {} fields", want)));
        }
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        fields.push_back(std::move(*s));
      }
      if (fields.size() != want) {
        return std::unexpected(r.error(JsonErrorKind::Length, fmt::format("invalid length {}, expected {} fields",
                                                                          fields.size(), want)));
      }
      return make(*kind, std::move(fields));
    }

    if (r.peek() != JsonToken::Object) return std::unexpected(r.type_error("a credential (map or sequence)"));
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
    // The tag may come after the fields: keep where each candidate field's
    // value is and read it once the tag is known.
    constexpr std::array<std::string_view, 3> kFields{"clientId", "clientSecret", "key"};
    // Holds one list of raw value texts per name in kFields. A list longer than one marks a
    // repeated key, which is reported only if that name belongs to the chosen kind.
    std::array<std::vector<std::string_view>, 3> spans;
    std::optional<std::size_t> kind;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // A second kind key fails at once, while repeats of other fields are judged after the loop.
      if (**key == "kind") {
        if (kind) return std::unexpected(r.error(JsonErrorKind::DuplicateKey, "duplicate field `kind`"));
        if (r.peek() != JsonToken::String) return std::unexpected(r.type_error("a tag string"));
        auto k = read_unit_variant(r, kCredentialKinds);
        if (!k) return std::unexpected(k.error());
        kind = *k;
        continue;
      }
      // Every value other than the kind is skipped here, known or not, and only the raw text under
      // a known name is kept; unknown keys are allowed.
      auto field = std::find(kFields.begin(), kFields.end(), **key);
      // The peek comes before offset is read, so the recorded start is taken after the reader has
      // examined the value's first token.
      r.peek();
      std::size_t start = r.offset();
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      if (field != kFields.end()) {
        spans[static_cast<std::size_t>(field - kFields.begin())].push_back(r.input().substr(start, r.offset() - start));
      }
    }
    // Example: {"key":"k","kind":"apiKey"} keeps the text of "k" under key and reads it below; a
    // clientId in the same map is ignored because it is not an API-key field.
    if (!kind) return std::unexpected(r.error(JsonErrorKind::Value, "missing field `kind`"));
    std::vector<std::string> fields;
    for (std::string_view name : field_names(*kind)) {
      auto index = static_cast<std::size_t>(std::find(kFields.begin(), kFields.end(), name) - kFields.begin());
      if (spans[index].empty()) return std::unexpected(r.error(JsonErrorKind::Value, fmt::format("missing field `{}`", name)));
      if (spans[index].size() > 1) {
        return std::unexpected(r.error(JsonErrorKind::DuplicateKey, fmt::format("duplicate field `{}`", name)));
      }
      // Each kept text is reread on its own, so a non-string value fails only now, with the error
      // from this sub-reader.
      JsonReader value(spans[index].front());
      auto s = value.read_string();
      if (!s) return std::unexpected(s.error());
      fields.push_back(std::move(*s));
    }
    return make(*kind, std::move(fields));
  });
}

// Letters, digits and -._~ pass through and a space becomes +. Every other byte, including each
// byte of a multi-byte UTF-8 character, becomes %XX in upper-case hex; for example "a b&" gives
// "a+b%26".
std::string form_url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Both values are encoded, so a secret holding & or = cannot split into extra form fields.
std::string token_request_body(std::string_view client_id, std::string_view client_secret) {
  return fmt::format("client_id={}&client_secret={}&grant_type=client_credentials", form_url_encode(client_id),
                     form_url_encode(client_secret));
}

// ------------------------------------------------------------------ devices

JsonResult<Device> deserialize_device(JsonReader& reader) {
  Device d;
  // read_record returns a bit mask of the keys it read, bit i for kDeviceKeys[i]; the switch maps
  // each index to its field.
  auto seen = read_record(reader, kDeviceKeys, [&](std::size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: return assign(d.id, r.read_string());
      case 1: return assign(d.name, r.read_string());
      case 2: return assign(d.hostname, r.read_string());
      case 3: return assign(d.os, read_optional_string(r));
      case 4: return assign(d.addresses, read_string_list(r));
      case 5: return assign(d.last_seen, read_optional_string(r));
      // The only index left here is 6, connectedToControl.
      default: return assign(d.connected_to_control, read_optional_bool(r));
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Only id and name are required; hostname, os, addresses, lastSeen and connectedToControl may be
  // absent.
  for (std::size_t required : {0u, 1u}) {
    if (!(*seen & (uint64_t{1} << required))) {
      return std::unexpected(
          reader.error(JsonErrorKind::Value, fmt::format("missing field `{}`", kDeviceKeys[required])));
    }
  }
  return d;
}

JsonResult<DevicesResponse> deserialize_devices_response(JsonReader& reader) {
  DevicesResponse response;
  auto seen = read_record(reader, kResponseKeys, [&](std::size_t, JsonReader& r) -> JsonResult<void> {
    // The devices value must be an array. Each element is parsed as one device, and any failed
    // device fails the whole response.
    if (auto b = r.begin_array(); !b) return b;
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto d = deserialize_device(r);
      if (!d) return std::unexpected(d.error());
      response.devices.push_back(std::move(*d));
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (!(*seen & 1)) return std::unexpected(reader.error(JsonErrorKind::Value, "missing field `devices`"));
  return response;
}

std::expected<std::vector<Device>, std::string> parse_devices_response(std::string_view body, int64_t now) {
  JsonReader reader(body, /*limit_skipped=*/true);
  auto response = deserialize_devices_response(reader);
  if (response) {
    // Trailing input is checked only once the response has parsed, and its error then replaces the
    // result.
    if (auto end = reader.finish(); !end) response = std::unexpected(end.error());
  }
  if (!response) return std::unexpected(response.error().to_string());
  std::vector<Device> devices = std::move(response->devices);
  // Each display name is lower-cased once.
  std::vector<std::pair<std::pair<bool, std::string>, std::size_t>> keys;
  keys.reserve(devices.size());
  // The key is built once per device rather than inside the comparator; the second element is the
  // device's original index.
  for (std::size_t i = 0; i < devices.size(); ++i) keys.emplace_back(device_sort_key(devices[i], now), i);
  // Keys compare the offline flag first (false sorts before true), then the lower-cased name, and
  // stable_sort keeps the response order for equal keys. For example, an offline "alpha" follows
  // an online "zeta".
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Device> out;
  out.reserve(devices.size());
  for (const auto& k : keys) out.push_back(std::move(devices[k.second]));
  return out;
}

// ---------------------------------------------------------------- date-time

std::optional<int64_t> parse_timestamp_seconds(std::string_view text) {
  // Accepts a date and a time split by T or a space, an optional Z or signed hh[:]mm zone, and
  // optional seconds whose fraction is dropped; extra date or time pieces are ignored.
  std::string_view t = base::trim_unicode_space(text);
  std::size_t sep = t.find_first_of("T ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view date = t.substr(0, sep), time = t.substr(sep + 1);

  auto date_pieces = split(date, '-');
  if (date_pieces.size() < 3) return std::nullopt;

  int64_t offset = 0;
  if (!time.empty() && time.back() == 'Z') {
    time.remove_suffix(1);
  } else if (std::size_t z = time.find_last_of("+-"); z != std::string_view::npos) {
    std::string_view zone = time.substr(z);
    time = time.substr(0, z);
    std::string digits;
    for (char c : zone) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() < 2) return std::nullopt;
    int64_t hh = (digits[0] - '0') * 10 + (digits[1] - '0');
    int64_t mm = digits.size() >= 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
    int64_t shift = hh * 3600 + mm * 60;
    offset = zone.front() == '+' ? -shift : shift;
  }

  auto time_pieces = split(time, ':');
  if (time_pieces.size() < 2) return std::nullopt;
  // Seconds default to 0 when the time is only hh:mm, and the fraction after a dot is cut before
  // parsing.
  std::string_view second_text = time_pieces.size() >= 3 ? time_pieces[2] : std::string_view("0");
  second_text = second_text.substr(0, second_text.find('.'));

  auto year = parse_i64(date_pieces[0]), month = parse_i64(date_pieces[1]), day = parse_i64(date_pieces[2]);
  auto hour = parse_i64(time_pieces[0]), minute = parse_i64(time_pieces[1]), second = parse_i64(second_text);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  // Days from the civil date, in wrapping 64-bit arithmetic: no input makes
  // it overflow a signed type.
  auto w = [](int64_t v) { return static_cast<uint64_t>(v); };
  // The year is counted from March so the leap day ends it. For 2024-01-15: early is true, y =
  // 2023, m = 10, m153/5 = 306, era = 5, yoe = 23, and days = 23*365 + 5 - 0 + 306 + 15 = 8721.
  bool early = *month < 3;
  auto y = static_cast<int64_t>(w(*year) - (early ? 1u : 0u));
  auto m = static_cast<int64_t>(early ? w(*month) + 9u : w(*month) - 3u);
  int64_t era = y / 400;
  // Integer division rounds toward zero, so a negative year needs the era lowered by one to floor
  // it.
  if (y % 400 < 0) --era;
  auto yoe = static_cast<int64_t>(w(y) - w(era) * 400u);
  auto m153 = static_cast<int64_t>(w(m) * 153u + 2u);
  uint64_t days = w(yoe) * 365u + w(yoe / 4) - w(yoe / 100) + w(m153 / 5) + w(*day);
  uint64_t total = w(era) * 12622780800u + days * 86400u - 62162121600u + w(*hour) * 3600u + w(*minute) * 60u +
                   w(*second) + w(offset);
  return static_cast<int64_t>(total);
}

// ----------------------------------------------------------- derived values

bool device_is_online(const Device& d, int64_t now) {
  // A present connectedToControl decides alone, even when it is false; lastSeen is consulted only
  // without it.
  if (d.connected_to_control) return *d.connected_to_control;
  if (!d.last_seen) return false;
  auto t = parse_timestamp_seconds(*d.last_seen);
  if (!t) return false;
  // A lastSeen at or after now counts as online.
  if (*t >= now) return true;
  // now > t: the exact difference fits in unsigned 64 bits.
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(*t) < static_cast<uint64_t>(kDeviceOnlineWindowSeconds);
}

// hostname wins when set. Otherwise the name loses its trailing dots and is cut at its first dot,
// so "laptop.corp.example." gives "laptop".
std::string device_display_name(const Device& d) {
  if (!d.hostname.empty()) return d.hostname;
  std::string_view n = without_trailing_dots(d.name);
  return std::string(n.substr(0, n.find('.')));
}

// The bool is true for offline devices, so they sort after online ones.
std::pair<bool, std::string> device_sort_key(const Device& d, int64_t now) {
  return {!device_is_online(d, now), lowercase_full(device_display_name(d))};
}

bool device_is_less(int64_t now, const Device& a, const Device& b) {
  return device_sort_key(a, now) < device_sort_key(b, now);
}

// Addresses are tried in the device's order, and the first that parses as IPv4 is returned as
// written.
std::optional<std::string> device_first_ipv4(const Device& d) {
  for (const auto& a : d.addresses) {
    if (net::parse_ipv4(a)) return a;
  }
  return std::nullopt;
}

Computer computer_from_device(const Device& d) {
  auto v4 = device_first_ipv4(d);
  // The host is the first IPv4 address, or the full name without trailing dots when there is none.
  Computer c = new_computer(device_display_name(d), v4 ? std::string_view(*v4) : without_trailing_dots(d.name));
  std::string os = lowercase_full(d.os.value_or(""));
  // Only macOS and Windows change the defaults, and Windows devices also get the Vantrel
  // connection mode. Any other OS keeps what new_computer set.
  if (os == "macos") {
    c.host_platform = "mac";
  } else if (os == "windows") {
    c.host_platform = "windows";
    c.connection_mode = ConnectionMode::Vantrel;
  }
  return c;
}

std::set<std::string> device_keys(const Device& d) {
  std::set<std::string> keys;
  auto add = [&](std::optional<std::string> k) {
    if (k) keys.insert(std::move(*k));
  };
  for (const auto& a : d.addresses) {
    // Only the first IPv4 address of at most 15 characters, the longest dotted quad, gives a key.
    // Keys for which address_key or name_key yield nothing are left out.
    if (a.size() <= 15 && net::parse_ipv4(a)) {
      add(address_key(a));
      break;
    }
  }
  add(name_key(without_trailing_dots(d.name)));
  if (!d.hostname.empty()) add(name_key(d.hostname));
  return keys;
}

std::vector<Device> unsaved_tailscale_devices(std::span<const Device> devices, std::span<const Computer> computers,
                                              const std::set<std::string>& shown_keys,
                                              const std::optional<IpAddress>& own_tailnet_v4) {
  // A device is dropped when any one of its keys matches a saved computer or a shown key.
  std::set<std::string> taken = saved_computer_keys(computers);
  taken.insert(shown_keys.begin(), shown_keys.end());
  std::optional<std::string> own;
  if (own_tailnet_v4 && own_tailnet_v4->is_v4()) own = own_tailnet_v4->to_string();
  std::vector<Device> out;
  for (const auto& d : devices) {
    if (device_first_ipv4(d) == own) continue;  // this PC (or, without a tailnet address, no IPv4 at all)
    auto keys = device_keys(d);
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return taken.contains(k); })) continue;
    // Devices with no os pass; a given os must be Windows, macOS or Linux in any letter case.
    if (d.os) {
      std::string os = lowercase_full(*d.os);
      if (os != "windows" && os != "macos" && os != "linux") continue;
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace vt::store
