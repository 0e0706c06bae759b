#pragma once
// Why an RFB connection failed: `RfbConnectError` for the TCP side and
// `RfbError` for the whole session, each with its fixed English text
// (`text()`; a text with details is the fixed part followed by the detail).
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vt/base/tagged.h"

namespace vt::rfb {

// What the server needs before sign-in can go on.
enum class CredentialKind : uint8_t { Password, UsernameAndPassword };

class RfbConnectError : public vt::base::Tagged<RfbConnectError> {
 public:
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  struct NotResponding {
    bool operator==(const NotResponding&) const = default;
  };
  struct Interrupted {
    bool operator==(const Interrupted&) const = default;
  };
  struct AddressNotFound {
    bool operator==(const AddressNotFound&) const = default;
  };
  // The platform's text for the underlying error.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  using Value = std::variant<Refused, NotResponding, Interrupted, AddressNotFound, Other>;

  // Implicit from any variant alternative: `RfbError e = RfbError::Closed{};`.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RfbConnectError> && std::is_constructible_v<Value, T>)
  RfbConnectError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  // Lower-case text that follows "Connection failed: ".
  std::string text() const;
  bool operator==(const RfbConnectError& other) const { return value == other.value; }

  Value value;
};

class RfbError : public vt::base::Tagged<RfbError> {
 public:
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct ConnectFailed {
    RfbConnectError error;
    bool operator==(const ConnectFailed&) const = default;
  };
  // The server's banner, trimmed.
  struct UnsupportedVersion {
    std::string banner;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  // The server's reason.
  struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
  };
  // The security types the server offered.
  struct NoSupportedAuth {
    std::vector<uint8_t> offered;
    bool operator==(const NoSupportedAuth&) const = default;
  };
  struct NeedsCredentials {
    CredentialKind kind;
    bool operator==(const NeedsCredentials&) const = default;
  };
  struct AuthFailed {
    std::string reason;
    bool operator==(const AuthFailed&) const = default;
  };
  struct Protocol {
    std::string what;
    bool operator==(const Protocol&) const = default;
  };
  struct UnsupportedEncoding {
    int32_t encoding;
    bool operator==(const UnsupportedEncoding&) const = default;
  };
  struct UnsupportedMessage {
    uint8_t type;
    bool operator==(const UnsupportedMessage&) const = default;
  };
  using Value = std::variant<Closed, ConnectFailed, UnsupportedVersion, Refused, NoSupportedAuth, NeedsCredentials,
                             AuthFailed, Protocol, UnsupportedEncoding, UnsupportedMessage>;

  // Implicit from any variant alternative: `RfbError e = RfbError::Closed{};`.
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RfbError> && std::is_constructible_v<Value, T>)
  RfbError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  std::string text() const;
  bool operator==(const RfbError& other) const { return value == other.value; }

  static RfbError protocol(std::string what) { return RfbError(Protocol{std::move(what)}); }
  static RfbError auth_failed(std::string reason) { return RfbError(AuthFailed{std::move(reason)}); }

  Value value;
};

// The error code that stands for "unexpected end of file" (the peer closed
// in the middle of a read), which POSIX has no errno for.
std::error_code unexpected_eof_error();

// A socket or name-resolution error, sorted by its kind.
RfbConnectError connect_error_from_io(std::error_code error);
// `Closed` for an unexpected end of file, else `ConnectFailed`.
RfbError rfb_error_from_io(std::error_code error);
// A failure to start a thread.
RfbError rfb_error_from_spawn(std::error_code error);

}  // namespace vt::rfb
