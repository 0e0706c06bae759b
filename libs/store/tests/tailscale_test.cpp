/*
 * Tests credential JSON, the OAuth token request body, parsing and ordering of the device list,
 * timestamp parsing, online status and display names. It also covers turning a device into a
 * Computer and selecting devices that are neither saved nor shown. oauth, api and device build the
 * expected values. device gives each device the id "id-" plus its name and leaves the other fields
 * at the values passed or empty.
 */
#include "vt/store/tailscale.h"

#include <gtest/gtest.h>

#include "vt/store/directory_rows.h"

using namespace vt::store;

namespace {

Credential oauth(std::string id, std::string secret) { return Credential{Credential::Oauth{id, secret}}; }
Credential api(std::string key) { return Credential{Credential::ApiKey{key}}; }

Device device(std::string name, std::string hostname = "", std::vector<std::string> addresses = {},
              std::optional<std::string> os = {}) {
  Device d;
  d.id = "id-" + name;
  d.name = std::move(name);
  d.hostname = std::move(hostname);
  d.addresses = std::move(addresses);
  d.os = std::move(os);
  return d;
}

}  // namespace

// The object is written with "kind" first and with quotes and backslashes escaped. The loop checks
// that reading the written text gives back an equal credential, including empty strings and
// control characters.
TEST(TailscaleCredential, WriteAndReadBack) {
  EXPECT_EQ(credential_to_json(oauth("id\"1", "s\\2")), R"({"kind":"oauth","clientId":"id\"1","clientSecret":"s\\2"})");
  EXPECT_EQ(credential_to_json(api("tskey")), R"({"kind":"apiKey","key":"tskey"})");
  for (const auto& c : {oauth("a", "b"), oauth("", ""), api(""), api("k\n\x01\xC3\xA9/")}) {
    auto back = credential_from_json(credential_to_json(c));
    ASSERT_TRUE(back) << credential_to_json(c);
    EXPECT_EQ(*back, c);
  }
}

// Accepted forms are an object with fields in any order and unknown members skipped, or an array
// with the kind followed by the fields in order. The kind must be a string with exact case. A read
// field may not repeat or have the wrong type, but fields belonging to the other variant are
// ignored even when duplicated or mistyped. Missing fields, wrong array lengths and trailing text
// all fail.
TEST(TailscaleCredential, ReadingTable) {
  struct Case {
    std::string_view text;
    std::optional<Credential> want;
  };
  const Case cases[] = {
      {R"( {"clientSecret":"s","x":[1,{"y":null}],"clientId":"i","kind":"oauth"} )", oauth("i", "s")},
      {R"(["apiKey","k"])", api("k")},
      {R"(["oauth","i","s"])", oauth("i", "s")},
      {R"({"kind":"apiKey","key":"k","clientId":5,"clientId":6})", api("k")},  // other variant's fields ignored
      {R"({"kind":"apiKey"})", std::nullopt},
      {R"({"kind":"apikey","key":"k"})", std::nullopt},
      {R"({"kind":"token","key":"k"})", std::nullopt},
      {R"({"kind":"oauth","clientId":"a","clientId":"b","clientSecret":"s"})", std::nullopt},
      {R"({"kind":"apiKey","kind":"apiKey","key":"k"})", std::nullopt},
      {R"({"kind":"apiKey","key":5})", std::nullopt},
      {R"({"kind":5,"key":"k"})", std::nullopt},
      {R"({"kind":{"apiKey":null},"key":"k"})", std::nullopt},
      {R"({"key":"k"})", std::nullopt},
      {R"(["oauth","i"])", std::nullopt},
      {R"(["oauth","i","s","t"])", std::nullopt},
      {R"(["apiKey",5])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([5,"k"])", std::nullopt},
      {R"({"kind":"apiKey","key":"k"} x)", std::nullopt},
      {R"("apiKey")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = credential_from_json(c.text);
    EXPECT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
}

TEST(TailscaleCredential, FormBody) {
  // Letters, digits and -._~ pass unchanged and a space becomes +; every other byte is
  // percent-encoded with uppercase hex.
  EXPECT_EQ(form_url_encode("a b"), "a+b");
  EXPECT_EQ(form_url_encode("x&y=z"), "x%26y%3Dz");
  EXPECT_EQ(form_url_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(form_url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(form_url_encode("/+%\n"), "%2F%2B%25%0A");
  // The body always joins client_id, client_secret and grant_type in that order, each value
  // form-encoded.
  EXPECT_EQ(token_request_body("my id", "s&t"), "client_id=my+id&client_secret=s%26t&grant_type=client_credentials");
}

// A response is {"devices":[...]} or an array holding exactly one array of devices. A device needs
// id and name, given either as an object or as an array of two to seven elements in field order.
// Null is refused for hostname and addresses but allowed for os, lastSeen and connectedToControl.
TEST(TailscaleDevices, ReadingTable) {
  struct Case {
    std::string_view body;
    int devices;  // -1: an error
  };
  const Case cases[] = {
      {R"({"devices":[]})", 0},
      {R"([[]])", 0},
      {R"({})", -1},
      {R"([])", -1},
      {R"([[],[]])", -1},
      {R"({"devices":[],"devices":[]})", -1},
      {R"({"other":{"x":[1,2]},"devices":[{"id":"1","name":"a"}],"more":null})", 1},
      {R"({"devices":[{"id":"1"}]})", -1},
      {R"({"devices":[{"name":"a"}]})", -1},
      {R"({"devices":[{"id":"1","name":"a","hostname":null}]})", -1},
      {R"({"devices":[{"id":"1","name":"a","addresses":null}]})", -1},
      {R"({"devices":[{"id":"1","name":"a","addresses":["x",1]}]})", -1},
      {R"({"devices":[{"id":"1","name":"a","os":null,"lastSeen":null,"connectedToControl":null}]})", 1},
      {R"({"devices":[{"id":"1","name":"a","connectedToControl":"yes"}]})", -1},
      {R"({"devices":[{"id":"1","name":"a","id":"2"}]})", -1},
      {R"({"devices":[["1","a"]]})", 1},
      {R"({"devices":[["1"]]})", -1},
      {R"({"devices":[["1","a","h",null,[],null,null,"extra"]]})", -1},
      {R"({"devices":[["1","a","h","linux",["100.1.1.1"],"2024-01-01T00:00:00Z",true]]})", 1},
      {R"({"devices":null})", -1},
      {R"({"devices":[5]})", -1},
      {R"({"devices":[]} x)", -1},
      {R"(null)", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_devices_response(c.body, 0);
    // The error is a string, so it is appended to the failure message.
    EXPECT_EQ(r ? static_cast<int>(r->size()) : -1, c.devices) << c.body << (r ? "" : " -> " + r.error());
  }
  // Only id and name are set; the name keeps its trailing dot, and every other field stays empty
  // or unset.
  auto minimal = parse_devices_response(R"({"devices":[{"id":"1","name":"a.b."}]})", 0);
  ASSERT_TRUE(minimal);
  Device want = device("a.b.");
  want.id = "1";
  EXPECT_EQ(minimal->front(), want);
  auto arr = parse_devices_response(R"({"devices":[["1","a.b."]]})", 0);
  EXPECT_EQ(arr->front(), want);

  // Error strings carry the position, here the second line where the numeric id appears.
  auto err = parse_devices_response("{\n \"devices\": [{\"id\": 1}]}", 0);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find(" at line 2 column"), std::string::npos) << err.error();

  // Nesting limit: 127 levels of skipped member are fine, 128 are refused.
  auto nested = [](int depth) {
    return "{\"x\":" + std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
           ",\"devices\":[]}";
  };
  EXPECT_TRUE(parse_devices_response(nested(126), 0));
  EXPECT_FALSE(parse_devices_response(nested(127), 0));
  EXPECT_FALSE(parse_devices_response(nested(100000), 0));
}

TEST(TailscaleDevices, Order) {
  std::string body = R"({"devices":[
    {"id":"1","name":"x","hostname":"mac-mini","connectedToControl":true},
    {"id":"2","name":"x","hostname":"Beta","connectedToControl":false},
    {"id":"3","name":"x","hostname":"mac","connectedToControl":true},
    {"id":"4","name":"x","hostname":"alpha","connectedToControl":false},
    {"id":"5","name":"x","hostname":"MAC","connectedToControl":true},
    {"id":"6","name":"x","hostname":"zed","lastSeen":"1970-01-01T00:11:41Z"}]})";
  // With now at 1000, device 6 was seen 299 seconds earlier, which counts as online (see
  // OnlineAndNames). Online devices 3, 5, 1 and 6 sort before offline 4 and 2, and each group is
  // ordered by hostname ignoring case: mac, MAC, mac-mini, zed, then alpha, Beta.
  auto devices = parse_devices_response(body, 1000);
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> ids;
  for (const auto& d : *devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "5", "1", "6", "4", "2"}));
  // "mac" sorts before "mac-mini" because it is a prefix of it.
  EXPECT_TRUE(device_is_less(1000, (*devices)[0], (*devices)[2]));
  // Devices 3 and 5 have equal keys once case is ignored, so neither is less.
  EXPECT_FALSE(device_is_less(1000, (*devices)[0], (*devices)[1]));
  // The first element of the key is true for an offline device, so offline devices sort after
  // online ones; the second is the lowercased hostname.
  EXPECT_EQ(device_sort_key((*devices)[4], 1000), (std::pair<bool, std::string>{true, "alpha"}));
}

// Dates are dash-separated, followed by T or a space and then hours:minutes with optional seconds
// and fraction. An optional Z or an offset of ±HH, ±HHMM or ±HH:MM may follow, and surrounding
// whitespace is allowed. Out-of-range fields are normalised rather than rejected, so month 13 of
// 2024 equals January 2025. Extra date or time parts and text after an offset are ignored.
// Lowercase t or z, a missing time or minutes, a one-digit offset and a space before Z all fail.
TEST(TailscaleDevices, Timestamps) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const int64_t t = 1705322096;  // 2024-01-15T12:34:56Z
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-01-15T12:34:56Z", t},
      {"2024-01-15 12:34:56", t},
      {"2024-01-15T14:34:56+02:00", t},
      {"2024-01-15T07:34:56.999-0500", t},
      {"2024-01-15T12:34Z", t - 56},
      {" \t2024-01-15T12:34:56Z\n", t},
      {"2024-01-15T12:34:56+02", t - 7200},
      {"2024-01-15T12:34:56+0230x", t - 9000},
      {"2000-02-29T23:59:59Z", 951868799},
      {"2000-03-01T00:00:00Z", 951868800},
      {"2024-13-01T00:00:00Z", 1735689600},
      {"2025-01-01T00:00:00Z", 1735689600},
      {"2024-01-15-99T12:34:56Z", t},
      {"+2024-01-15T12:34:56:99Z", t},
      {"0000-03-01T00:00:00Z", -62162035200},
      {"-1-03-01T00:00:00Z", std::nullopt},  // a "-" always splits the date
      {"2024-01-15", std::nullopt},
      {"2024-01-15t12:34:56z", std::nullopt},
      {"2024-01T10:00:00Z", std::nullopt},
      {"2024-01-15T12Z", std::nullopt},
      {"2024-01-15T12:34:56+5", std::nullopt},
      {"2024-01-15T12:34:56 Z", std::nullopt},
      {"2024-01-15T12:34:.5Z", std::nullopt},
      {"2024-01-15T12: 34:56Z", std::nullopt},
      {"", std::nullopt},
  };
  // Worked examples: omitted seconds count as 0, giving t - 56, and an offset of +02:30 subtracts
  // 9000 seconds.
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_seconds(c.text), c.want) << c.text;
  // Extreme fields wrap without undefined behaviour.
  for (std::string_view extreme : {"9223372036854775807-9223372036854775807-9223372036854775807T"
                                   "9223372036854775807:9223372036854775807:9223372036854775807+99",
                                   "1-+9223372036854775807-+9223372036854775807T0:0Z", "+0-2-1T0:0Z",
                                   "0-0-0T-9223372036854775808:-9223372036854775808:-9223372036854775808-9999"}) {
    // Fields at the int64 limits still give a value because the arithmetic wraps; a year beyond
    // int64 cannot be parsed and fails.
    EXPECT_TRUE(parse_timestamp_seconds(extreme).has_value()) << extreme;
  }
  EXPECT_FALSE(parse_timestamp_seconds("9223372036854775808-1-1T0:0Z"));
}

TEST(TailscaleDevices, OnlineAndNames) {
  Device d = device("a");
  d.connected_to_control = false;
  d.last_seen = "1970-01-01T00:16:40Z";
  // When connectedToControl is set it decides alone: false means offline even though lastSeen
  // equals now.
  EXPECT_FALSE(device_is_online(d, 1000));
  d.connected_to_control = true;
  d.last_seen.reset();
  EXPECT_TRUE(device_is_online(d, 1000));
  // With connectedToControl unset, lastSeen decides: the device is online when fewer than 300
  // seconds have passed or the time is in the future. A missing or unparseable time means offline.
  d.connected_to_control.reset();
  struct Seen {
    std::optional<std::string> last_seen;
    bool online;
  };
  const Seen seen[] = {
      {"1970-01-01T00:11:41Z", true},   // 701
      {"1970-01-01T00:11:40Z", false},  // 700
      {"1970-01-01T01:23:20Z", true},   // 5000, in the future
      {"yesterday", false},
      {std::nullopt, false},
      {"-9223372036854775808-1-1T0:0:0Z", false},
  };
  for (const auto& s : seen) {
    d.last_seen = s.last_seen;
    EXPECT_EQ(device_is_online(d, 1000), s.online) << s.last_seen.value_or("<none>");
  }
  d.last_seen = "1970-01-01T00:00:00Z";
  // An extreme now gives offline at INT64_MAX, and at INT64_MIN the timestamp lies in the future,
  // so the device is online.
  EXPECT_FALSE(device_is_online(d, INT64_MAX));
  EXPECT_TRUE(device_is_online(d, INT64_MIN));

  // The hostname wins when it is set; otherwise the name's first dot-separated label is used,
  // which is empty for "...".
  EXPECT_EQ(device_display_name(device("x.y", "Studio")), "Studio");
  EXPECT_EQ(device_display_name(device("a.b.c.")), "a");
  EXPECT_EQ(device_display_name(device("plain")), "plain");
  EXPECT_EQ(device_display_name(device("...")), "");
}

TEST(TailscaleDevices, ComputerFromDevice) {
  // The host is the first address that parses as a dotted IPv4 quad, the name is the display name
  // and os maps to "windows". The id is 36 characters long, and none of the other address fields
  // are set.
  auto c = computer_from_device(device("studio.tail.ts.net.", "Studio", {"fd7a:115c:a1e0::1", "100.101.102.103"}, "Windows"));
  EXPECT_EQ(c.name, "Studio");
  EXPECT_EQ(c.host, "100.101.102.103");
  EXPECT_EQ(c.host_platform, std::optional<std::string>("windows"));
  EXPECT_EQ(c.connection_mode, ConnectionMode::Vantrel);
  EXPECT_FALSE(c.tailscale_address || c.bonjour_name || c.local_address);
  EXPECT_EQ(c.id.size(), 36u);

  // With no IPv4 address the host is the name without its trailing dot, and macOS maps to "mac"
  // with Automatic mode.
  auto v6 = computer_from_device(device("a.b.", "", {"fd7a:115c:a1e0::1"}, "macOS"));
  EXPECT_EQ(v6.host, "a.b");
  EXPECT_EQ(v6.name, "a");
  EXPECT_EQ(v6.host_platform, std::optional<std::string>("mac"));
  EXPECT_EQ(v6.connection_mode, ConnectionMode::Automatic);

  // Linux leaves the platform unset.
  auto linux_box = computer_from_device(device("l", "", {"100.1.1.01", "100.1.1.1"}, "linux"));
  EXPECT_EQ(linux_box.host, "100.1.1.1");  // a leading zero is no dotted quad
  EXPECT_FALSE(linux_box.host_platform);
  EXPECT_EQ(linux_box.connection_mode, ConnectionMode::Automatic);
}

// Devices are dropped when their os is iOS or android, and when their first name label matches a
// saved host. They are also dropped when their display name matches a saved name, or when their ip
// key is in shown_keys.
TEST(TailscaleDevices, UnsavedDevices) {
  Device self = device("self.ts.net", "self", {"100.100.1.1"}, "windows");
  Device phone = device("phone.ts.net", "phone", {"100.100.1.2"}, "iOS");
  Device android = device("pixel", "", {"100.100.1.3"}, "android");
  Device saved_by_host = device("studio.tail.ts.net.", "", {"100.100.1.4"}, "macOS");
  Device saved_by_name = device("x.ts.net", "Mario's MacBook Pro", {"100.100.1.5"}, "macOS");
  Device shown = device("shown.ts.net", "", {"100.100.1.6"}, "linux");
  Device no_v4 = device("v6only.ts.net", "", {"fd7a:115c:a1e0::9"}, "linux");
  Device keep = device("keep.ts.net", "Keep", {"fd7a:115c:a1e0::7", "100.100.1.7"}, "Linux");
  Device keep_twin = device("keep-twin.ts.net", "Keep", {"100.100.1.8"});
  std::vector<Device> all{self, phone, android, saved_by_host, saved_by_name, shown, no_v4, keep, keep_twin};

  Computer studio = new_computer("Studio", "studio");
  Computer mario = new_computer("Mario's MacBook Pro", "");
  std::vector<Computer> saved{studio, mario};
  std::set<std::string> shown_keys{"ip:100.100.1.6"};

  auto ids = [](const std::vector<Device>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.name);
    return out;
  };
  // When the own address is given, the device holding it is excluded; keep and keep-twin both stay
  // even though they share the display name Keep.
  auto with_own = unsaved_tailscale_devices(all, saved, shown_keys, parse_ip_address("100.100.1.1"));
  EXPECT_EQ(ids(with_own), (std::vector<std::string>{"v6only.ts.net", "keep.ts.net", "keep-twin.ts.net"}));
  auto without_own = unsaved_tailscale_devices(all, saved, shown_keys, std::nullopt);
  EXPECT_EQ(ids(without_own), (std::vector<std::string>{"self.ts.net", "keep.ts.net", "keep-twin.ts.net"}));

  // Keys are "ip:" plus the first valid IPv4 address, skipping text that isn't an address, and
  // "name:" plus the display name in lowercase.
  EXPECT_EQ(device_keys(keep), (std::set<std::string>{"ip:100.100.1.7", "name:keep"}));
  EXPECT_EQ(device_keys(device("a.b.", "", {"x", "100.1.1.1", "100.1.1.2"})),
            (std::set<std::string>{"ip:100.1.1.1", "name:a"}));
}
