#pragma once
// Why a host session (or one of its connections) ended.
//
// Ten kinds, each with a fixed English text that is also how the error is
// shown; `Network` and `Identity` carry a detail that follows their prefix.
// The word "Mac" is part of the texts whatever the host's platform.
#include <cstdint>
#include <string>

namespace vt::client {

struct SessionError {
  enum Kind : uint8_t {
    Closed,                     // "session closed"
    EndedByHost,                // "the Mac ended the session"
    NotResponding,              // "the Mac isn't responding"
    PairingDeclined,            // "pairing declined on the Mac"
    CodesMismatch,              // "the codes don't match: pairing canceled"
    PairingVerificationFailed,  // "pairing verification failed (possible interference on the network)"
    UnexpectedHost,             // "not the expected Mac"
    SharingOff,                 // "the Mac isn't accepting connections (sharing is off)"
    Network,                    // "network: {detail}"
    Identity,                   // "identity: {detail}"
  };

  Kind kind = Closed;
  std::string detail;  // only for `Network` and `Identity`

  SessionError() = default;
  SessionError(Kind k) : kind(k) {}  // NOLINT: a plain kind reads naturally
  SessionError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}

  static SessionError network(std::string text) { return {Network, std::move(text)}; }
  static SessionError identity(std::string text) { return {Identity, std::move(text)}; }

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// The text of `error`: the fixed text of its kind, or for `Network` and
// `Identity` "network: " / "identity: " followed by the detail.
std::string session_error_message(const SessionError& error);

}  // namespace vt::client
