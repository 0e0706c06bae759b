/*
 * Tests the Computer record: the defaults of new_computer, the layout of ids built from bytes, and
 * how deserialize_computer treats missing, mistyped, duplicate and unknown keys in both the map
 * form and the positional array form. The read helper parses one whole document, and looks_like_id
 * checks the version-4 UUID text form the ids take. Equality and cloning are checked against
 * single-field changes.
 */
#include "vt/store/computer.h"

#include <gtest/gtest.h>


using namespace vt::store;

namespace {

JsonResult<Computer> read(std::string_view text) {
  return read_json_document(text, [](JsonReader& r) { return deserialize_computer(r); });
}

// Requires upper-case hex in 8-4-4-4-12 groups, with 4 at index 14 and 8, 9, A or B at index 19.
bool looks_like_id(const std::string& id) {
  if (id.size() != 36 || id[14] != '4' || std::string_view("89AB").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

TEST(Computer, NewRecordDefaults) {
  Computer a = new_computer("Studio", std::string("host"));
  EXPECT_TRUE(looks_like_id(a.id)) << a.id;
  EXPECT_EQ(a.name, "Studio");
  EXPECT_EQ(a.host, "host");
  EXPECT_EQ(a.port, 5900);
  EXPECT_EQ(a.stream_port, 5960);
  EXPECT_TRUE(a.sync_clipboard);
  EXPECT_FALSE(a.swap_control_command);
  EXPECT_FALSE(a.view_only);
  EXPECT_EQ(a.quality, Quality::Automatic);
  EXPECT_EQ(a.connection_mode, ConnectionMode::Automatic);
  EXPECT_FALSE(a.has_realtime_host.has_value());
  EXPECT_FALSE(a.bonjour_name || a.last_connected || a.tailscale_address || a.local_address || a.host_key ||
               a.selka_service_name || a.host_platform);
  EXPECT_TRUE(a.username.empty());
  EXPECT_TRUE(a.wake_addresses.empty());
  // Two records made one after the other still get distinct ids.
  EXPECT_NE(new_computer("", "").id, new_computer("", "").id);
}

TEST(Computer, IdLayoutAndClockFallback) {
  std::array<uint8_t, 16> ff;
  ff.fill(0xFF);
  // All-ones input shows the fixed bits: the version nibble is forced to 4 and the variant nibble
  // to B. All-zero input gives 4 and 8.
  EXPECT_EQ(computer_id_from_bytes(ff), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  EXPECT_EQ(computer_id_from_bytes({}), "00000000-0000-4000-8000-000000000000");
  // A negative seconds count gives an all-zero count.
  EXPECT_EQ(clock_id_bytes(-1, 5), (std::array<uint8_t, 16>{}));
  // 1 s + 2 ns = 1000000002 = 0x3B9ACA02, little-endian.
  EXPECT_EQ(clock_id_bytes(1, 2), (std::array<uint8_t, 16>{0x02, 0xCA, 0x9A, 0x3B}));
  // Seconds beyond 64-bit nanoseconds still fit the 128-bit count.
  auto big = clock_id_bytes(INT64_MAX, 999999999);
  EXPECT_NE(big[8], 0);
}

TEST(Computer, ReadsDefaultsForMissingKeys) {
  // Reading the same text twice gives different ids, so a missing id is newly made on each read.
  auto a = read(R"({"name":"Only"})");
  auto b = read(R"({"name":"Only"})");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(looks_like_id(a->id));
  EXPECT_NE(a->id, b->id);
  Computer expected = new_computer("Only", "");
  expected.id = a->id;
  // Apart from the id, every missing key takes the value new_computer gives.
  EXPECT_TRUE(computer_eq(*a, expected));
}

TEST(Computer, AcceptedAndRejectedFields) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  // port 0 is accepted when read, and numbers must be integers written without a fraction or
  // exponent. Null is allowed only for optional fields, and quality must be an object naming one
  // variant. In the array form, twenty elements are accepted and a twenty-first is rejected.
  const Case cases[] = {
      {R"({"port":65535})", true},
      {R"({"port":0})", true},
      {R"({"port":65536})", false},
      {R"({"port":-1})", false},
      {R"({"port":5900.0})", false},
      {R"({"port":"5900"})", false},
      {R"({"streamPort":1e3})", false},
      {R"({"lastConnected":-5})", true},
      {R"({"lastConnected":null})", true},
      {R"({"lastConnected":9223372036854775808})", false},
      {R"({"lastConnected":1.5})", false},
      {R"({"lastConnected":"1"})", false},
      {R"({"id":null})", false},
      {R"({"username":null})", false},
      {R"({"syncClipboard":null})", false},
      {R"({"syncClipboard":1})", false},
      {R"({"wakeAddresses":null})", false},
      {R"({"wakeAddresses":["a",""]})", true},
      {R"({"wakeAddresses":["a",1]})", false},
      {R"({"wakeAddresses":"a"})", false},
      {R"({"quality":null})", false},
      {R"({"quality":"High"})", false},
      {R"({"quality":{"high":null}})", true},
      {R"({"quality":{"high":null,"fast":null}})", false},
      {R"({"connectionMode":"screenSharing"})", true},
      {R"({"connectionMode":"screensharing"})", false},
      {R"({"hasRealtimeHost":null})", true},
      {R"({"hasRealtimeHost":"true"})", false},
      {R"({"bonjourName":5})", false},
      {R"({"hostPlatform":"amiga"})", true},
      {R"({"Name":"x","PORT":"junk"})", true},                 // keys differ in case: unknown, skipped
      {R"({"extra":[[{"a":[1,{}]}],{"b":null}]})", true},        // nested unknown value skipped whole
      {R"({"name":"a","name":"b"})", false},
      {R"(["ID","Name"])", true},
      {R"([])", true},
      {R"(["1","2","3",4,5,null,"",false,true,false,null,null,"high","vantrel",null,[],null,null,null,null])", true},
      {R"(["1","2","3",4,5,null,"",false,true,false,null,null,"high","vantrel",null,[],null,null,null,null,null])", false},
      {R"("just a string")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " -> " + r.error().to_string());
  }
}

TEST(Computer, ErrorMessagesAndValues) {
  auto dup = read(R"({"hostKey":null,"hostKey":null})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, JsonErrorKind::DuplicateKey);
  EXPECT_EQ(dup.error().message, "duplicate field `hostKey`");

  auto variant = read(R"({"connectionMode":"vnc"})");
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().message, "unknown variant `vnc`, expected one of `automatic`, `vantrel`, `screenSharing`");

  auto q = read(R"({"quality":{"high":null}})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->quality, Quality::High);

  // An empty bonjourName stays a present empty string, distinct from null, and the two records
  // compare unequal.
  auto empty = read(R"({"bonjourName":""})");
  auto absent = read(R"({"bonjourName":null, "id": "X"})");
  ASSERT_TRUE(empty && absent);
  EXPECT_EQ(empty->bonjour_name, std::optional<std::string>(""));
  EXPECT_FALSE(absent->bonjour_name.has_value());
  absent->id = empty->id;
  EXPECT_FALSE(computer_eq(*empty, *absent));

  auto arr = read(R"(["ID","Name"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->id, "ID");
  EXPECT_EQ(arr->name, "Name");
  EXPECT_EQ(arr->port, 5900);
  EXPECT_TRUE(arr->sync_clipboard);

  // Unknown platform texts are kept as written rather than rejected.
  auto platform = read(R"({"hostPlatform":"Amiga OS"})");
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->host_platform, std::optional<std::string>("Amiga OS"));
}

TEST(Computer, FieldIndexAndEquality) {
  // Lookup is exact and case-sensitive, and any unknown name gives 20.
  for (std::size_t i = 0; i < kComputerKeys.size(); ++i) EXPECT_EQ(computer_field_index(kComputerKeys[i]), i);
  EXPECT_EQ(computer_field_index("Id"), 20u);
  EXPECT_EQ(computer_field_index("hostPlatformX"), 20u);
  EXPECT_EQ(computer_field_index(""), 20u);

  Computer a = new_computer("n", "h");
  Computer b = computer_clone(a);
  EXPECT_TRUE(computer_eq(a, b));
  // last_connected 0 counts as different from an absent value.
  b.last_connected = 0;
  EXPECT_FALSE(computer_eq(a, b));  // absent against 0
  b = computer_clone(a);
  b.wake_addresses.push_back("x");
  EXPECT_FALSE(computer_eq(a, b));
  a.wake_addresses.push_back("x");
  EXPECT_TRUE(computer_eq(a, b));
  b.has_realtime_host = false;
  EXPECT_FALSE(computer_eq(a, b));
  b = computer_clone(a);
  b.name = "N";
  EXPECT_FALSE(computer_eq(a, b));  // case-sensitive
}
