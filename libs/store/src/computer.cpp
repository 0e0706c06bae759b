/*
 * Creates and reads saved computer records. A new record gets a 36-character identifier built from
 * 16 random bytes, or from the wall clock when the random source fails, stamped with the version-4
 * and variant bits of an RFC 4122 UUID. Reading goes through read_record with the key list
 * kComputerKeys: read_field maps each key's position to one member and its value reader.
 * deserialize_computer then gives a record without an id a fresh one. Quality and ConnectionMode
 * convert to and from their texts by position in their tables.
 */
#include "vt/store/computer.h"

#include <chrono>

#include "vt/base/random.h"
#include "vt/proto/messages.h"

namespace vt::store {

// 128 bits so that seconds times 10^9 cannot overflow: even the largest int64 seconds give about
// 2^93 nanoseconds.
__extension__ typedef unsigned __int128 Uint128;

std::string_view quality_text(Quality q) { return kQualityTexts[static_cast<std::size_t>(q)]; }

std::string_view connection_mode_text(ConnectionMode m) {
  return kConnectionModeTexts[static_cast<std::size_t>(m)];
}

std::string_view host_platform_text(HostPlatform p) { return p == HostPlatform::Mac ? "mac" : "windows"; }

bool runs_windows(std::optional<uint8_t> reported_platform, const std::optional<std::string>& saved_platform) {
  // Either source alone is enough: a host reporting Windows counts even when the saved text is
  // absent or says "mac".
  return reported_platform == proto::kPlatformWindows || saved_platform == host_platform_text(HostPlatform::Windows);
}

std::array<uint8_t, 16> clock_id_bytes(int64_t seconds_since_epoch, uint32_t nanoseconds) {
  std::array<uint8_t, 16> out{};
  if (seconds_since_epoch < 0) return out;
  // Stored least significant byte first: 1 second and 5 nanoseconds give 1000000005 = 0x3B9ACA05,
  // so bytes 05 CA 9A 3B, then twelve zeros.
  Uint128 nanos = static_cast<Uint128>(static_cast<uint64_t>(seconds_since_epoch)) * 1000000000u + nanoseconds;
  for (auto& b : out) {
    b = static_cast<uint8_t>(nanos & 0xFF);
    nanos >>= 8;
  }
  return out;
}

std::string computer_id_from_bytes(std::array<uint8_t, 16> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Forces byte 6's high nibble to 4 and byte 8's top two bits to binary 10, the version and
  // variant marks: 0xFF becomes 0x4F and 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 upper-case digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string new_computer_id() {
  std::array<uint8_t, 16> bytes{};
  // The clock is used only when the random source fails; such ids differ only as far as the
  // clock's nanoseconds do.
  if (!base::fill_random(bytes)) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    bytes = clock_id_bytes(secs.count(), static_cast<uint32_t>(nanos.count()));
  }
  return computer_id_from_bytes(bytes);
}

Computer new_computer(std::string_view name, std::string_view host) {
  Computer c;
  c.id = new_computer_id();
  c.name = std::string(name);
  c.host = std::string(host);
  return c;
}

bool computer_eq(const Computer& a, const Computer& b) { return a == b; }

Computer computer_clone(const Computer& c) { return c; }

std::size_t computer_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kComputerKeys.size(); ++i) {
    if (kComputerKeys[i] == key) return i;
  }
  return kComputerKeys.size();
}

JsonResult<Quality> deserialize_quality(JsonReader& reader) {
  // The position in kQualityTexts becomes the enumerator, so the table must list the texts in the
  // enumeration's order.
  auto i = read_unit_variant(reader, kQualityTexts);
  if (!i) return std::unexpected(i.error());
  return static_cast<Quality>(*i);
}

JsonResult<ConnectionMode> deserialize_connection_mode(JsonReader& reader) {
  auto i = read_unit_variant(reader, kConnectionModeTexts);
  if (!i) return std::unexpected(i.error());
  return static_cast<ConnectionMode>(*i);
}

namespace {

template <class T, class U>
JsonResult<void> assign(T& field, JsonResult<U> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

JsonResult<uint16_t> read_u16(JsonReader& r) {
  // Anything above 65535 is refused with a Value error, so the narrowing cast cannot lose bits.
  auto v = r.read_unsigned(UINT16_MAX);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint16_t>(*v);
}

JsonResult<void> read_field(Computer& c, std::size_t index, JsonReader& r) {
  // Each case number is a position in kComputerKeys; reordering that table without these cases
  // reads values into the wrong members.
  switch (index) {
    case 0: return assign(c.id, r.read_string());
    case 1: return assign(c.name, r.read_string());
    case 2: return assign(c.host, r.read_string());
    case 3: return assign(c.port, read_u16(r));
    case 4: return assign(c.stream_port, read_u16(r));
    case 5: return assign(c.bonjour_name, read_optional_string(r));
    case 6: return assign(c.username, r.read_string());
    case 7: return assign(c.swap_control_command, r.read_bool());
    case 8: return assign(c.sync_clipboard, r.read_bool());
    case 9: return assign(c.view_only, r.read_bool());
    case 10: {
      auto null = r.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        c.last_connected.reset();
        return {};
      }
      return assign(c.last_connected, r.read_signed());
    }
    case 11: return assign(c.tailscale_address, read_optional_string(r));
    case 12: return assign(c.quality, deserialize_quality(r));
    case 13: return assign(c.connection_mode, deserialize_connection_mode(r));
    case 14: {
      auto null = r.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        c.has_realtime_host.reset();
        return {};
      }
      return assign(c.has_realtime_host, r.read_bool());
    }
    case 15: return assign(c.wake_addresses, read_string_list(r));
    case 16: return assign(c.local_address, read_optional_string(r));
    case 17: return assign(c.host_key, read_optional_string(r));
    case 18: return assign(c.selka_service_name, read_optional_string(r));
    case 19: return assign(c.host_platform, read_optional_string(r));
    // A position past the members handled here has its value read and discarded.
    default: return r.skip_value();
  }
}

}  // namespace

JsonResult<Computer> deserialize_computer(JsonReader& reader) {
  Computer c;
  // Members whose key is absent, or lie beyond a shorter array, keep the defaults of a newly built
  // Computer.
  auto seen = read_record(reader, kComputerKeys,
                          [&](std::size_t index, JsonReader& r) { return read_field(c, index, r); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // A record read without an id gets a fresh one (kept from its first save on).
  if (!(*seen & 1)) c.id = new_computer_id();
  return c;
}

}  // namespace vt::store
