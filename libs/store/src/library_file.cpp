/*
 * Converts a library of computers and settings between its JSON text and memory, and offers
 * helpers to format I/O errors and write files atomically. Reading goes through strict_json's
 * read_record: each of the three top-level keys is routed to one reader, and the computers and
 * settings readers walk their containers with the JsonReader pull calls. Writing builds the text
 * by hand with fixed two-space indentation, so output layout does not depend on any JSON library.
 * The member order written for a computer must follow kComputerKeys, because the key for each
 * value is looked up by its position there.
 */
#include "vt/store/library_file.h"

#include <fmt/core.h>

#include "vt/base/files.h"

namespace vt::store {

namespace fs = std::filesystem;

namespace {

// The position of each name is the index read_record passes to the field callback: 0 version, 1
// computers, 2 settings. deserialize_library_file's switch depends on this order.
constexpr std::array<std::string_view, 3> kLibraryKeys{"version", "computers", "settings"};

// Reads a JSON array whose elements are each parsed by deserialize_computer. An empty array gives
// an empty vector. The first bad element aborts the whole read, and its error is returned
// unchanged.
JsonResult<std::vector<Computer>> read_computers(JsonReader& r) {
  std::vector<Computer> out;
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto c = deserialize_computer(r);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// Reads a flat object whose values must all be strings. A number, null or nested value makes
// read_string fail with a type error, which is returned.
JsonResult<Settings> read_settings(JsonReader& r) {
  Settings out;
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto value = r.read_string();
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(std::move(**key), std::move(*value));  // a repeated key keeps the later value
  }
  return out;
}

// Two spaces per level. For example, level 3 appends 6 spaces.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Writes one object member's lead-in: the indent, the key escaped as a JSON string, then ": ",
// leaving the value to the caller.
void member(std::string& out, int level, std::string_view key) {
  indent(out, level);
  write_json_string(out, key);
  out += ": ";
}

void optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    write_json_string(out, *v);
  } else {
    out += "null";
  }
}

// Writes one computer as an object with its braces at level 2 (4 spaces) and its members at level
// 3 (6 spaces). The index passed to next selects the key from kComputerKeys and also decides
// whether a ",\n" separator goes first, so only index 0 gets no comma. Indexes must stay in
// ascending order and match each value.
void write_computer(std::string& out, const Computer& c) {
  constexpr int kLevel = 3;
  auto next = [&](std::size_t index) {
    if (index) out += ",\n";
    member(out, kLevel, kComputerKeys[index]);
  };
  auto bool_text = [](bool b) { return b ? "true" : "false"; };
  indent(out, 2);
  out += "{\n";
  next(0), write_json_string(out, c.id);
  next(1), write_json_string(out, c.name);
  next(2), write_json_string(out, c.host);
  next(3), out += fmt::format("{}", c.port);
  next(4), out += fmt::format("{}", c.stream_port);
  next(5), optional_text(out, c.bonjour_name);
  next(6), write_json_string(out, c.username);
  next(7), out += bool_text(c.swap_control_command);
  next(8), out += bool_text(c.sync_clipboard);
  next(9), out += bool_text(c.view_only);
  // The timestamp is written as a bare number through fmt, or as null when absent.
  next(10), out += c.last_connected ? fmt::format("{}", *c.last_connected) : "null";
  next(11), optional_text(out, c.tailscale_address);
  next(12), write_json_string(out, quality_text(c.quality));
  next(13), write_json_string(out, connection_mode_text(c.connection_mode));
  next(14), out += c.has_realtime_host ? bool_text(*c.has_realtime_host) : "null";
  // Writes only the key. The array value follows inline, with each address on its own line at
  // level 4 (8 spaces) and the closing bracket back at level 3.
  next(15);
  if (c.wake_addresses.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < c.wake_addresses.size(); ++i) {
      if (i) out += ",\n";
      indent(out, kLevel + 1);
      write_json_string(out, c.wake_addresses[i]);
    }
    out += "\n";
    indent(out, kLevel);
    out += "]";
  }
  next(16), optional_text(out, c.local_address);
  next(17), optional_text(out, c.host_key);
  next(18), optional_text(out, c.selka_service_name);
  next(19), optional_text(out, c.host_platform);
  out += "\n";
  indent(out, 2);
  out += "}";
}

}  // namespace

// Accepts the library either as a map or as a positional array in kLibraryKeys order. Unknown map
// keys are skipped and a repeated key is an error, both handled by read_record. Fields missing
// from the input keep whatever a default-constructed LibraryFile holds. The version is bounded to
// UINT32_MAX by read_unsigned, so the cast cannot lose bits.
JsonResult<LibraryFile> deserialize_library_file(JsonReader& reader) {
  LibraryFile file;
  auto seen = read_record(reader, kLibraryKeys, [&](std::size_t index, JsonReader& r) -> JsonResult<void> {
    switch (index) {
      case 0: {
        auto v = r.read_unsigned(UINT32_MAX);
        if (!v) return std::unexpected(v.error());
        file.version = static_cast<uint32_t>(*v);
        return {};
      }
      case 1: {
        auto v = read_computers(r);
        if (!v) return std::unexpected(v.error());
        file.computers = std::move(*v);
        return {};
      }
      // kLibraryKeys has three entries, so index 2 (settings) is the only value that reaches here.
      default: {
        auto v = read_settings(r);
        if (!v) return std::unexpected(v.error());
        file.settings = std::move(*v);
        return {};
      }
    }
  });
  // The bitmask of seen fields is used only for its error; its bits are not checked further.
  if (!seen) return std::unexpected(std::move(seen.error()));
  return file;
}

// Passes the whole text to read_json_document, with deserialize_library_file as the reader of the
// top-level value.
JsonResult<LibraryFile> library_file_from_json(std::string_view bytes) {
  return read_json_document(bytes, [](JsonReader& r) { return deserialize_library_file(r); });
}

// Always writes version 1, whatever version was read. The reserve is only a size guess: two
// computers reserve 256 + 2 * 700 = 1656 bytes, and longer output simply grows the string.
std::string library_file_to_json(const std::vector<Computer>& computers, const Settings& settings) {
  std::string out;
  out.reserve(256 + computers.size() * 700);
  out += "{\n";
  member(out, 1, "version");
  out += "1,\n";
  member(out, 1, "computers");
  if (computers.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < computers.size(); ++i) {
      if (i) out += ",\n";
      write_computer(out, computers[i]);
    }
    out += "\n";
    indent(out, 1);
    out += "]";
  }
  out += ",\n";
  member(out, 1, "settings");
  // Settings are written as an object of strings at level 2, in the container's own iteration
  // order.
  if (settings.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : settings) {
      if (!first) out += ",\n";
      first = false;
      member(out, 2, key);
      write_json_string(out, value);
    }
    out += "\n";
    indent(out, 1);
    out += "}";
  }
  out += "\n}";
  return out;
}

// Gives "<path>: <message>" when a path is known, or the bare system message otherwise.
std::string io_error_text(const std::optional<fs::path>& path, std::error_code error) {
  if (!path) return error.message();
  return path->string() + ": " + error.message();
}

// Forwards to base::write_file_atomic with no mode argument, unlike SecretStore::write_file, which
// passes 0600.
std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes) {
  return base::write_file_atomic(path, bytes);
}

}  // namespace vt::store
