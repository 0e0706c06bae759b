#pragma once
// This PC's identity and the hosts it paired with.
//
// The `DesktopStore` keeps this PC's X25519 secret, the trusted (paired) hosts
// with their names, and one remembered host address with the host key last
// seen there, in one protected text file "store." + the protector's name
// ("store.dpapi") in the data folder. Its text is LF-terminated lines:
//
//   vantrel-desktop-store 1
//   identity <64 hex digits>                  (when there is one)
//   trusted <64 hex digits> <name>            (one per paired host, in order)
//   address <text>                            (when there is one)
//   host-key <64 hex digits>                  (when there is one)
//
// One store per data folder, shared (std::shared_ptr) by the window and every
// running host session through `crypto::TrustStore` and `crypto::IdentitySource`. One lock
// guards the contents; each changing operation holds it through its save, so
// the file always matches one state of the contents. When an operation fails
// abnormally (an exception) while holding the lock, the store is "broken" for
// the rest of its life: reads answer as if empty and changes fail with
// "store lock".
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "vt/base/locked.h"
#include "vt/crypto/keys.h"
#include "vt/crypto/trust.h"
#include "vt/store/protector.h"

namespace vt::store {

using Key32 = crypto::Key32;

struct TrustedPeer {
  Key32 key{};
  std::string name;
  friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

// What the store file holds.
struct DesktopContents {
  std::optional<Key32> identity;
  std::vector<TrustedPeer> trusted;
  std::optional<std::string> address;
  std::optional<Key32> host_key;
  friend bool operator==(const DesktopContents&, const DesktopContents&) = default;
};

enum class DesktopStoreErrc {
  StoreLock = 1,  // "store lock": the store broke earlier
};
const std::error_category& desktop_store_category();
std::error_code make_error_code(DesktopStoreErrc e);

// Makes a new identity key pair; `crypto::generate_keypair` unless a test gives another.
using KeyPairGenerator = std::function<std::expected<crypto::KeyPair, crypto::RandomError>()>;

class DesktopStore final : public crypto::TrustStore, public crypto::IdentitySource {
 public:
  DesktopStore(std::filesystem::path path, std::unique_ptr<Protector> protector, DesktopContents contents,
               KeyPairGenerator generator);

  // crypto::IdentitySource: `store_identity`.
  std::expected<crypto::KeyPair, std::string> identity() override;
  // crypto::TrustStore: `store_is_trusted` and `store_trust_peer` (its error as text).
  bool is_trusted(const Key32& host_key) override;
  std::expected<void, std::string> trust(const Key32& host_key, std::string_view display_name) override;

  const std::filesystem::path& path() const { return path_; }
  bool is_broken() const { return contents_.is_poisoned(); }

 private:
  friend std::expected<crypto::KeyPair, std::string> store_identity(DesktopStore&);
  friend bool store_is_trusted(const DesktopStore&, const Key32&);
  friend std::expected<void, std::error_code> store_trust_peer(DesktopStore&, const Key32&, std::string_view);
  friend std::expected<void, std::error_code> store_forget_peer(DesktopStore&, const Key32&);
  friend std::vector<TrustedPeer> store_list_trusted(const DesktopStore&);
  friend std::optional<Key32> store_host_key_for(const DesktopStore&, std::string_view);
  friend std::expected<void, std::error_code> store_set_host_key(DesktopStore&, std::string_view,
                                                                 std::optional<Key32>);

  // Writes the file from `contents`; called with the lock held.
  std::expected<void, std::error_code> save(const DesktopContents& contents) const;

  std::filesystem::path path_;
  std::unique_ptr<Protector> protector_;
  KeyPairGenerator generator_;
  base::Locked<DesktopContents> contents_;
};

// Opens "store.<name>" in `data_folder` (created when missing). A missing file
// is an empty store (nothing written until the first change); unusable
// content is moved aside to "store.dpapi.unreadable" (or the next free
// ".2", ".3", ...) and the store starts empty; other errors are returned.
std::expected<std::shared_ptr<DesktopStore>, std::error_code> load_desktop_store(
    const std::filesystem::path& data_folder, std::unique_ptr<Protector> protector,
    KeyPairGenerator generator = {});

// This PC's key pair, created and saved on first use. Errors: "lock" (broken
// store), the generator's "RandomError", "store lock" (the store broke while
// the key was made), or the save's error text (the new identity is then kept
// in memory). Two callers racing on a store without identity get the same pair.
std::expected<crypto::KeyPair, std::string> store_identity(DesktopStore& store);
bool store_is_trusted(const DesktopStore& store, const Key32& key);
// Makes `key` the one trusted peer with that key (moved to the end), and saves.
std::expected<void, std::error_code> store_trust_peer(DesktopStore& store, const Key32& key, std::string_view name);
// Removes every peer with `key`, clears the host key when it is `key`, and saves.
std::expected<void, std::error_code> store_forget_peer(DesktopStore& store, const Key32& key);
std::vector<TrustedPeer> store_list_trusted(const DesktopStore& store);
// The remembered host key when `address` equals the remembered address byte for byte.
std::optional<Key32> store_host_key_for(const DesktopStore& store, std::string_view address);
// Remembers `address` (a changed address drops the old host key) and `key` when given, and saves.
std::expected<void, std::error_code> store_set_host_key(DesktopStore& store, std::string_view address,
                                                        std::optional<Key32> key);

// The store file's text for `contents`, and its reader (none when unreadable).
std::string desktop_store_text(const DesktopContents& contents);
std::optional<DesktopContents> parse_desktop_store_text(std::string_view text);

// The default data folder (vt::platform::default_data_folder).
std::expected<std::filesystem::path, std::error_code> app_data_dir();

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const uint8_t> bytes);
// Exactly 64 hexadecimal digits (either case) as 32 bytes.
std::optional<Key32> parse_key_hex(std::string_view text);
// Control characters (below U+0020, U+007F to U+009F) become blanks, then
// Unicode white space is trimmed from both ends; invalid UTF-8 becomes U+FFFD.
std::string sanitize_store_text(std::string_view text);

}  // namespace vt::store

template <>
struct std::is_error_code_enum<vt::store::DesktopStoreErrc> : std::true_type {};
