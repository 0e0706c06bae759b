#pragma once
// Session control: what the App and the headless host test share when they
// start a host session.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vt/client/session_handle.h"
#include "vt/crypto/keys.h"
#include "vt/crypto/trust.h"

namespace vt::app {

// An identity that holds one key pair and returns a copy of it on every call;
// it never fails. Sessions get one, with a fresh key pair, when there is no
// identity store (memory-only runs and the headless host test).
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

// Offers the file at `path` to the host: opens it, takes its size and its
// name (`name`, else the path's file name, else "File") and sends
// `SessionCommand::SendFile`. A file that cannot be opened or measured sends
// nothing and returns its error text; the outcome of the transfer shows up
// later as `FileSent` or `TransferFailed`.
std::expected<void, std::string> send_file(client::SessionHandle& session, const std::filesystem::path& path,
                                           std::optional<std::string> name = std::nullopt);

}  // namespace vt::app
