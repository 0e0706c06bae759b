#pragma once
// What a host session asks of its owner about identities and host keys.
//
// `IdentitySource` gives this PC's long-term key pair; `TrustStore` knows the
// host keys this PC has paired with. Both are called from the session thread
// and must be safe to call from any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vt/crypto/keys.h"

namespace vt::crypto {

class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  // This PC's key pair, or an error text (which ends the session with
  // `SessionError::Identity`).
  virtual std::expected<crypto::KeyPair, std::string> identity() = 0;
};

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual bool is_trusted(const std::array<uint8_t, 32>& host_key) = 0;
  // Records a paired host under its display name; an I/O error as text.
  virtual std::expected<void, std::string> trust(const std::array<uint8_t, 32>& host_key,
                                                 std::string_view display_name) = 0;
};

}  // namespace vt::crypto
