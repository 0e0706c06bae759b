/*
 * Keeps this desktop's identity secret, the trusted host keys with display names, and one address
 * with its host key, in a line-based text file sealed by a Protector. load_desktop_store reads the
 * file once, setting aside a file it cannot read or parse so the store starts empty. After that
 * the contents live behind a lock inside DesktopStore. Each change takes the lock, edits the
 * contents and saves the whole file while still holding it, so saves follow the order of changes.
 */
#include "vt/base/text.h"
#include "vt/store/desktop_store.h"

#include <fmt/core.h>

#include <algorithm>

#include "vt/base/files.h"
#include "vt/base/utf8.h"
#include "vt/platform/data_folder.h"

namespace vt::store {

namespace fs = std::filesystem;

namespace {
using base::hex_value;

// Must be the whole first line; any other first line makes the text unreadable.
constexpr std::string_view kHeader = "vantrel-desktop-store 1";

class DesktopStoreCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vt.store.desktop"; }
  // Every code gives the same message; StoreLock is the only code made in this file.
  std::string message(int) const override { return "store lock"; }
};

using base::text_bytes;

// Splits at the first blank: (before, after); no blank gives (all, "").
std::pair<std::string_view, std::string_view> split_blank(std::string_view s) {
  // Only the first blank splits, so a trusted line's name after the key keeps its own blanks.
  auto at = s.find(' ');
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

// The stored secret unchanged, with its public key rebuilt.
crypto::KeyPair pair_from_secret(const Key32& secret) { return {secret, crypto::public_key_for(secret)}; }

}  // namespace

const std::error_category& desktop_store_category() {
  // Never destroyed: an error code may still be compared by a thread that
  // outlives the static objects at exit.
  static const DesktopStoreCategory& category = *new DesktopStoreCategory;
  return category;
}

std::error_code make_error_code(DesktopStoreErrc e) { return {static_cast<int>(e), desktop_store_category()}; }

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<Key32> parse_key_hex(std::string_view text) {
  // Exactly 64 digits, two per byte with the high nibble first; a wrong length or a non-digit
  // gives none, never a partial key.
  if (text.size() != 64) return std::nullopt;
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::string sanitize_store_text(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string spaced;
  spaced.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = base::utf8_next(valid, i);
    // C0 controls, DEL and C1 controls become a blank so a name or address cannot break its line:
    // "Office\nPC" is stored as "Office PC".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      spaced += ' ';
    } else {
      spaced.append(valid, start, i - start);
    }
  }
  return std::string(base::trim_unicode_space(spaced));
}

std::expected<fs::path, std::error_code> app_data_dir() { return platform::default_data_folder(); }

std::string desktop_store_text(const DesktopContents& c) {
  std::string out;
  out += kHeader;
  out += '\n';
  // Fixed order: header, identity, each trusted peer, address, host key; an absent item writes no
  // line.
  if (c.identity) out += fmt::format("identity {}\n", hex_lower(*c.identity));
  for (const auto& peer : c.trusted)
    out += fmt::format("trusted {} {}\n", hex_lower(peer.key), sanitize_store_text(peer.name));
  if (c.address) out += fmt::format("address {}\n", sanitize_store_text(*c.address));
  if (c.host_key) out += fmt::format("host-key {}\n", hex_lower(*c.host_key));
  return out;
}

std::optional<DesktopContents> parse_desktop_store_text(std::string_view text) {
  // Invalid UTF-8 anywhere refuses the whole text, not just a line.
  if (!base::utf8_valid(text)) return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return is dropped only before a line feed; a final line without one is kept, and
    // a final line feed adds no empty line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  if (lines.empty() || lines.front() != kHeader) return std::nullopt;

  DesktopContents c;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Empty lines and unknown kinds are skipped; a repeated identity, address or host-key line
    // replaces the earlier one, while each trusted line adds an entry.
    auto [kind, rest] = split_blank(lines[i]);
    if (kind == "identity") {
      auto key = parse_key_hex(rest);
      // One malformed key refuses the whole file, which load_desktop_store then moves aside.
      if (!key) return std::nullopt;
      c.identity = key;
    } else if (kind == "trusted") {
      auto [digits, name] = split_blank(rest);
      auto key = parse_key_hex(digits);
      if (!key) return std::nullopt;
      c.trusted.push_back({*key, std::string(name)});
    } else if (kind == "address") {
      c.address = std::string(rest);
    } else if (kind == "host-key") {
      auto key = parse_key_hex(rest);
      if (!key) return std::nullopt;
      c.host_key = key;
    }
  }
  return c;
}

DesktopStore::DesktopStore(fs::path path, std::unique_ptr<Protector> protector, DesktopContents contents,
                           KeyPairGenerator generator)
    : path_(std::move(path)),
      protector_(std::move(protector)),
      generator_(generator ? std::move(generator) : KeyPairGenerator(&crypto::generate_keypair)),
      contents_(std::move(contents)) {}

std::expected<void, std::error_code> DesktopStore::save(const DesktopContents& contents) const {
  auto text = desktop_store_text(contents);
  // The protector seals the whole text, which write_file_atomic writes with owner-only mode 0600.
  auto sealed = protector_->protect(text_bytes(text));
  if (!sealed) return std::unexpected(sealed.error());
  return base::write_file_atomic(path_, std::span<const uint8_t>(*sealed), 0600);
}

std::expected<crypto::KeyPair, std::string> DesktopStore::identity() { return store_identity(*this); }

bool DesktopStore::is_trusted(const Key32& host_key) { return store_is_trusted(*this, host_key); }

std::expected<void, std::string> DesktopStore::trust(const Key32& host_key, std::string_view display_name) {
  auto r = store_trust_peer(*this, host_key, display_name);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::expected<crypto::KeyPair, std::string> store_identity(DesktopStore& store) {
  {
    auto g = store.contents_.lock();
    if (g.poisoned()) return std::unexpected(std::string("lock"));
    if (g->identity) return pair_from_secret(*g->identity);
  }
  // Made without the lock: other callers are not held up by the random source.
  auto fresh = store.generator_();
  if (!fresh) return std::unexpected(std::string("RandomError"));
  auto g = store.contents_.lock();
  if (g.poisoned()) return std::unexpected(std::string("store lock"));
  // Another caller may have recorded an identity meanwhile: everyone keeps that one.
  if (g->identity) return pair_from_secret(*g->identity);
  // The secret is kept in memory before saving, so if saving fails this caller gets an error but
  // later calls return the same secret.
  g->identity = fresh->secret;
  if (auto saved = store.save(*g); !saved) return std::unexpected(saved.error().message());
  return *fresh;
}

bool store_is_trusted(const DesktopStore& store, const Key32& key) {
  auto g = store.contents_.lock();
  if (g.poisoned()) return false;
  return std::any_of(g->trusted.begin(), g->trusted.end(), [&](const TrustedPeer& p) { return p.key == key; });
}

std::expected<void, std::error_code> store_trust_peer(DesktopStore& store, const Key32& key, std::string_view name) {
  auto g = store.contents_.lock();
  if (g.poisoned()) return std::unexpected(make_error_code(DesktopStoreErrc::StoreLock));
  // Removing first keeps each key at most once; trusting a known key again replaces its name and
  // moves it to the end.
  std::erase_if(g->trusted, [&](const TrustedPeer& p) { return p.key == key; });
  g->trusted.push_back({key, std::string(name)});
  return store.save(*g);
}

std::expected<void, std::error_code> store_forget_peer(DesktopStore& store, const Key32& key) {
  auto g = store.contents_.lock();
  if (g.poisoned()) return std::unexpected(make_error_code(DesktopStoreErrc::StoreLock));
  std::erase_if(g->trusted, [&](const TrustedPeer& p) { return p.key == key; });
  // A forgotten key is also dropped as the saved host key; an empty host key never compares equal.
  if (g->host_key == key) g->host_key.reset();
  return store.save(*g);
}

std::vector<TrustedPeer> store_list_trusted(const DesktopStore& store) {
  auto g = store.contents_.lock();
  if (g.poisoned()) return {};
  return g->trusted;
}

std::optional<Key32> store_host_key_for(const DesktopStore& store, std::string_view address) {
  auto g = store.contents_.lock();
  // Only an exact, case-sensitive match with the recorded address gives its key.
  if (g.poisoned() || !g->address || *g->address != address) return std::nullopt;
  return g->host_key;
}

std::expected<void, std::error_code> store_set_host_key(DesktopStore& store, std::string_view address,
                                                        std::optional<Key32> key) {
  auto g = store.contents_.lock();
  if (g.poisoned()) return std::unexpected(make_error_code(DesktopStoreErrc::StoreLock));
  // A new address drops the old key; with no key given, the same address keeps its key: address
  // "a" with key K, then ("a", none) keeps K, then ("b", none) leaves none.
  if (!g->address || *g->address != address) g->host_key.reset();
  g->address = std::string(address);
  if (key) g->host_key = key;
  return store.save(*g);
}

std::expected<std::shared_ptr<DesktopStore>, std::error_code> load_desktop_store(const fs::path& data_folder,
                                                                                 std::unique_ptr<Protector> protector,
                                                                                 KeyPairGenerator generator) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return std::unexpected(ec);
  // One file per protector, named "store." plus the protector's name.
  fs::path path = data_folder / base::path_from_utf8(fmt::format("store.{}", protector->name()));
  base::remove_stale_temporaries(path);
  DesktopContents contents;
  auto bytes = base::read_file(path);
  if (!bytes) {
    if (base::is_refused_file(bytes.error())) {
      (void)base::move_aside(path, "unreadable");  // no file of ours: kept aside, the store starts empty
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(bytes.error());
    }
  } else {
    auto plain = protector->unprotect(text_bytes(*bytes));
    // A protector error other than unusable content is returned with the file left in place;
    // unusable content is treated like text that does not parse.
    if (!plain && !is_unusable_content(plain.error())) return std::unexpected(plain.error());
    std::optional<DesktopContents> read;
    if (plain) read = parse_desktop_store_text(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (read)
      contents = std::move(*read);
    else
      (void)base::move_aside(path, "unreadable");  // kept aside, never overwriting an earlier copy
  }
  return std::make_shared<DesktopStore>(std::move(path), std::move(protector), std::move(contents),
                                        std::move(generator));
}

}  // namespace vt::store
