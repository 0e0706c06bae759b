#pragma once
// The user's secrets: saved VNC passwords ("password:" + computer id) and the
// Tailscale credential ("tailscale"), kept apart from the computer library in
// one protected file, "secrets." + the protector's name ("secrets.dpapi").
//
// Plain form (what is protected): the map as a compact JSON object, keys in
// byte order, no blanks: {"password:ID":"pw","tailscale":"{...}"}.
//
// A file whose content cannot be used (it does not unprotect, or is not a JSON
// object of strings) is moved aside to "secrets.dpapi.unreadable" (".2", ".3",
// ... when that name is taken) and the store starts empty. A store without a
// file path (kept in memory, with the "dev" protector) never touches the disk.
//
// No lock: the store lives in the application object and is opened, read and
// changed on the GUI thread only. Every change is written before `set_secret`
// returns; a change whose write failed stays in memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vt/store/protector.h"

namespace vt::store {

using SecretMap = std::map<std::string, std::string, std::less<>>;

class SecretStore {
 public:
  // An empty store kept in memory (never written).
  explicit SecretStore(std::unique_ptr<Protector> protector);

  // Changes one secret: an absent or empty value removes the key. Writes the
  // file when the map changed and the store has a path.
  std::expected<void, std::error_code> set_secret(std::string_view key, std::optional<std::string_view> value);

  const SecretMap& entries() const { return entries_; }
  std::optional<std::string> get(std::string_view key) const;
  const std::optional<std::filesystem::path>& file_path() const { return file_path_; }
  const Protector& protector() const { return *protector_; }
  // The text of the latest failed write, "<file path>: <reason>", once.
  std::optional<std::string> take_failed_save() { return std::exchange(failed_save_, {}); }

 private:
  friend std::expected<SecretStore, std::error_code> open_secret_store(const std::filesystem::path&,
                                                                       std::unique_ptr<Protector>);
  friend SecretStore unopened_secret_store(const std::filesystem::path&, std::unique_ptr<Protector>, std::error_code);
  std::expected<void, std::error_code> write_file();

  std::optional<std::filesystem::path> file_path_;
  // Why the file may not be written (it could not be opened): every change fails with it.
  std::optional<std::error_code> unwritable_;
  std::optional<std::string> failed_save_;
  std::unique_ptr<Protector> protector_;
  SecretMap entries_;
};

// Opens "secrets.<name>" in `data_folder` (created when missing). A missing
// file is an empty store; unusable content is moved aside (see above); other
// errors (the folder, reading, the user's protection key) are returned.
std::expected<SecretStore, std::error_code> open_secret_store(const std::filesystem::path& data_folder,
                                                              std::unique_ptr<Protector> protector);

// The store of a data folder whose secrets file could not be opened with
// `error`: empty, with the file's path, and every change that would write
// fails with `error` (kept in memory), so a file that was not read is never
// replaced and no change is reported as saved.
SecretStore unopened_secret_store(const std::filesystem::path& data_folder, std::unique_ptr<Protector> protector,
                                  std::error_code error);

// Reads a plain form: one JSON object whose values are all strings (white
// space around tokens allowed; a repeated key takes its later value).
std::expected<SecretMap, std::string> secrets_from_json(std::span<const uint8_t> bytes);
std::expected<SecretMap, std::string> secrets_from_json(std::string_view text);

// The compact plain form of `entries`.
std::string secrets_to_json(const SecretMap& entries);

}  // namespace vt::store
