#pragma once
// An identity source that always gives the same answer: a key pair, or the
// text of a failure.
#include <expected>
#include <string>
#include <utility>

#include "vt/crypto/trust.h"

namespace vt::client::testing {

class FixedIdentity final : public crypto::IdentitySource {
 public:
  explicit FixedIdentity(std::expected<crypto::KeyPair, std::string> k) : key_(std::move(k)) {}
  std::expected<crypto::KeyPair, std::string> identity() override { return key_; }

 private:
  std::expected<crypto::KeyPair, std::string> key_;
};

}  // namespace vt::client::testing
