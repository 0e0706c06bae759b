/*
 * Keeps string secrets in memory and mirrors every change to one file sealed by a Protector. The
 * entries are serialized as a flat JSON object of strings, passed through protector->protect, and
 * written atomically with mode 0600. Opening runs the reverse path: read, unprotect, parse.
 * Content that cannot be used is moved aside, and the store starts empty rather than failing. A
 * store gets its file path only from open_secret_store or unopened_secret_store; without one,
 * set_secret changes memory only.
 */
#include "vt/base/utf8.h"
#include "vt/store/secret_store.h"

#include <fmt/core.h>

#include "vt/base/files.h"
#include "vt/store/library_file.h"
#include "vt/store/strict_json.h"
#include "vt/base/text.h"

namespace vt::store {

namespace fs = std::filesystem;

namespace {

using base::text_bytes;

}  // namespace

// Views the raw bytes as text without copying and delegates to the string_view overload.
std::expected<SecretMap, std::string> secrets_from_json(std::span<const uint8_t> bytes) {
  return secrets_from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Accepts only a single JSON object whose values are all strings. Any parse error is flattened to
// text with its line and column by JsonError::to_string.
std::expected<SecretMap, std::string> secrets_from_json(std::string_view text) {
  auto read = read_json_document(text, [](JsonReader& reader) -> JsonResult<SecretMap> {
    SecretMap entries;
    if (auto open = reader.begin_object(); !open) return std::unexpected(std::move(open.error()));
    for (;;) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      auto value = reader.read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      entries.insert_or_assign(std::move(**key), std::move(*value));  // a repeated key: the later value wins
    }
    return entries;
  });
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

// Writes compact JSON with no whitespace, for example {"a":"1","b":"2"}, in the map's iteration
// order.
std::string secrets_to_json(const SecretMap& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, key);
    out += ':';
    write_json_string(out, value);
  }
  out += '}';
  return out;
}

SecretStore::SecretStore(std::unique_ptr<Protector> protector) : protector_(std::move(protector)) {}

// Returns a copy of the stored value, or nullopt when the key is absent.
std::optional<std::string> SecretStore::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Updates memory first and writes the file afterwards. A failed write therefore still leaves the
// change in entries_; the failure is returned and its text is kept in failed_save_.
std::expected<void, std::error_code> SecretStore::set_secret(std::string_view key,
                                                             std::optional<std::string_view> value) {
  // A null or empty value means delete. Deleting a key that is not there returns success without
  // touching the file.
  if (!value || value->empty()) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    entries_.erase(it);
  } else {
    auto it = entries_.find(key);
    // Setting a key to the value it already holds also skips the write.
    if (it != entries_.end() && it->second == *value) return {};
    entries_.insert_or_assign(std::string(key), std::string(*value));
  }
  if (!file_path_) return {};
  auto written = write_file();
  if (!written) failed_save_ = io_error_text(file_path_, written.error());
  return written;
}

// Every call re-encrypts and rewrites the whole map, not just the changed entry.
std::expected<void, std::error_code> SecretStore::write_file() {
  // A store opened through unopened_secret_store carries the open error here, so each save fails
  // with that same error.
  if (unwritable_) return std::unexpected(*unwritable_);
  auto plain = secrets_to_json(entries_);
  auto sealed = protector_->protect(text_bytes(plain));
  if (!sealed) return std::unexpected(sealed.error());
  return base::write_file_atomic(*file_path_, std::span<const uint8_t>(*sealed), 0600);
}

// Builds a store that still names its file path but cannot save. Every later write_file returns
// the given error while the in-memory entries keep working.
SecretStore unopened_secret_store(const fs::path& data_folder, std::unique_ptr<Protector> protector,
                                  std::error_code error) {
  SecretStore store(std::move(protector));
  // The file name is "secrets." followed by the protector's name, so stores using different
  // protectors use different files.
  store.file_path_ = data_folder / base::path_from_utf8(fmt::format("secrets.{}", store.protector_->name()));
  store.unwritable_ = error;
  return store;
}

std::expected<SecretStore, std::error_code> open_secret_store(const fs::path& data_folder,
                                                              std::unique_ptr<Protector> protector) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return std::unexpected(ec);
  SecretStore store(std::move(protector));
  store.file_path_ = data_folder / base::path_from_utf8(fmt::format("secrets.{}", store.protector_->name()));
  // Clears temporaries left next to the file by interrupted atomic writes before the real file is
  // read.
  base::remove_stale_temporaries(*store.file_path_);
  auto bytes = base::read_file(*store.file_path_);
  if (!bytes) {
    // A missing file is a normal first start and gives an empty store.
    if (bytes.error() == std::errc::no_such_file_or_directory) return store;
    // A refused file falls through to move_aside below. Any other read error is returned to the
    // caller.
    if (!base::is_refused_file(bytes.error())) return std::unexpected(bytes.error());
  }
  std::optional<ProtectResult> plain;
  if (bytes) plain = store.protector_->unprotect(text_bytes(*bytes));
  // An unprotect failure counts as unusable content only when is_unusable_content says so; other
  // failures are returned to the caller.
  if (plain && !*plain && !is_unusable_content(plain->error())) return std::unexpected(plain->error());
  if (plain && *plain) {
    if (auto entries = secrets_from_json(**plain)) {
      store.entries_ = std::move(*entries);
      return store;
    }
  }
  // Unusable content: keep it aside (never overwriting an earlier copy) and start empty.
  (void)base::move_aside(*store.file_path_, "unreadable");
  return store;
}

}  // namespace vt::store
