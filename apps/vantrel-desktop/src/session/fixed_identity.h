#pragma once
// The identity of a host session when there is no identity store
// (memory-only runs and the headless host test).
#include <expected>
#include <string>

#include "vt/crypto/keys.h"
#include "vt/crypto/trust.h"

namespace vt::app {

// An identity that holds one key pair and returns a copy of it on every call;
// it never fails. Sessions get one, with a fresh key pair, when there is no
// identity store.
class FixedIdentity final : public crypto::IdentitySource {
 public:
  explicit FixedIdentity(crypto::KeyPair pair) : pair_(pair) {}
  std::expected<crypto::KeyPair, std::string> identity() override { return pair_; }

 private:
  crypto::KeyPair pair_;
};

// A fresh key pair for a `FixedIdentity`. The system random source failing is
// fatal: the process ends with "system randomness".
crypto::KeyPair fresh_identity_or_exit();

}  // namespace vt::app
