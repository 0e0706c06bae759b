#include "vt/store/secret_store.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "vt/base/files.h"

namespace vt::store {

namespace fs = std::filesystem;

namespace {

// Accepts exactly one object whose members are strings; stops at the first
// other value, so no nested document is ever built.
class SecretsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SecretMap entries;
  std::string error;

  bool null() override { return not_a_string("null"); }
  bool boolean(bool) override { return not_a_string("a boolean"); }
  bool number_integer(number_integer_t) override { return not_a_string("a number"); }
  bool number_unsigned(number_unsigned_t) override { return not_a_string("a number"); }
  bool number_float(number_float_t, const string_t&) override { return not_a_string("a number"); }
  bool binary(binary_t&) override { return not_a_string("binary data"); }
  bool string(string_t& value) override {
    if (depth_ != 1 || !key_) return not_a_string("a string");
    entries.insert_or_assign(std::move(*key_), std::move(value));
    key_.reset();
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return not_a_string("an object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return not_a_string("an array"); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool not_a_string(std::string_view what) {
    error = depth_ == 0 ? fmt::format("expected an object of strings, found {}", what)
                        : fmt::format("invalid type: {}, expected a string", what);
    return false;
  }
  int depth_ = 0;
  std::optional<std::string> key_;
};

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20)
          out += fmt::format("\\u{:04x}", b);
        else
          out += ch;
    }
  }
  out += '"';
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::expected<SecretMap, std::string> secrets_from_json(std::span<const uint8_t> bytes) {
  // The JSON library skips a leading byte-order mark; the plain form has none.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return std::unexpected(std::string("expected value at line 1 column 1"));
  SecretsReader reader;
  bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid secrets document") : reader.error);
  return std::move(reader.entries);
}

std::expected<SecretMap, std::string> secrets_from_json(std::string_view text) { return secrets_from_json(as_bytes(text)); }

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

std::optional<std::string> SecretStore::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::error_code> SecretStore::set_secret(std::string_view key,
                                                             std::optional<std::string_view> value) {
  if (!value || value->empty()) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    entries_.erase(it);
  } else {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == *value) return {};
    entries_.insert_or_assign(std::string(key), std::string(*value));
  }
  if (!file_path_) return {};
  auto plain = secrets_to_json(entries_);
  auto sealed = protector_->protect(as_bytes(plain));
  if (!sealed) return std::unexpected(sealed.error());
  return base::write_file_atomic(*file_path_, std::span<const uint8_t>(*sealed), 0600);
}

std::expected<SecretStore, std::error_code> open_secret_store(const fs::path& data_folder,
                                                              std::unique_ptr<Protector> protector) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return std::unexpected(ec);
  SecretStore store(std::move(protector));
  store.file_path_ = data_folder / fmt::format("secrets.{}", store.protector_->name());
  auto bytes = base::read_file(*store.file_path_);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return store;
    return std::unexpected(bytes.error());
  }
  auto plain = store.protector_->unprotect(as_bytes(*bytes));
  if (!plain && !is_unusable_content(plain.error())) return std::unexpected(plain.error());
  if (plain) {
    if (auto entries = secrets_from_json(*plain)) {
      store.entries_ = std::move(*entries);
      return store;
    }
  }
  // Unusable content: keep it aside (never overwriting an earlier copy) and start empty.
  (void)base::move_aside(*store.file_path_, "unreadable");
  return store;
}

}  // namespace vt::store
