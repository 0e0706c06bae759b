/*
 * Turns connection and session error variants into user-facing messages, and maps system I/O error
 * codes onto them. A private error category marks an unexpected end of stream, so it can be told
 * apart from socket failures. connect_error_from_io and rfb_error_from_io test for that code
 * first, then match the rest against socket conditions.
 */
#include "vt/rfb/error.h"

#include <fmt/format.h>

#include "vt/net/socket.h"

namespace vt::rfb {
namespace {

// Merges lambdas into one callable whose operator() overloads are chosen by variant alternative;
// the deduction guide below lets Overload{...} take its types from the lambdas.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

class RfbIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "rfb-io"; }
  // The value is ignored: the only code made in this category is 1, from unexpected_eof_error.
  std::string message(int) const override { return "unexpected end of file"; }
};

const RfbIoCategory& io_category() {
  // Never destroyed: an error code may still be compared by a thread that
  // outlives the static objects at exit.
  static const RfbIoCategory& category = *new RfbIoCategory;
  return category;
}

}  // namespace

// error_code equality compares both value and category, so only codes made here equal this one.
std::error_code unexpected_eof_error() { return std::error_code(1, io_category()); }

std::string RfbConnectError::text() const {
  // With no catch-all lambda, std::visit fails to compile if a variant alternative lacks a case
  // here or in RfbError::text.
  return std::visit(
      Overload{
          [](const Refused&) -> std::string {
            return "the computer refused the connection. Make sure Screen Sharing (or the VNC server) is on and the "
                   "port is correct.";
          },
          [](const NotResponding&) -> std::string {
            return "the computer isn't responding. It may be off, asleep, or on another network.";
          },
          [](const Interrupted&) -> std::string { return "the connection was interrupted."; },
          [](const AddressNotFound&) -> std::string { return "address not found. Check the computer's name."; },
          [](const Other& o) -> std::string { return o.text; },
      },
      value);
}

std::string RfbError::text() const {
  return std::visit(
      Overload{
          [](const Closed&) -> std::string { return "The server closed the connection."; },
          [](const ConnectFailed& e) { return "Connection failed: " + e.error.text(); },
          [](const UnsupportedVersion& e) { return "Unsupported protocol version: " + e.banner; },
          [](const Refused& e) { return "The server refused the connection: " + e.reason; },
          [](const NoSupportedAuth& e) {
            return fmt::format("No supported authentication method (server: [{}]).", fmt::join(e.offered, ", "));
          },
          [](const NeedsCredentials& e) -> std::string {
            return e.kind == CredentialKind::Password ? "The server requires a password."
                                                      : "The server requires a user name and password.";
          },
          [](const AuthFailed& e) { return "Authentication failed: " + e.reason; },
          [](const Protocol& e) { return "Protocol error: " + e.what; },
          [](const UnsupportedEncoding& e) { return fmt::format("Unsupported encoding: {}", e.encoding); },
          [](const UnsupportedMessage& e) { return fmt::format("Unsupported server message: {}", e.type); },
      },
      value);
}

RfbConnectError connect_error_from_io(std::error_code error) {
  using vt::net::SocketError;
  // Order matters: the EOF code is tested first, then refusal; timeouts and unreachable hosts read
  // as NotResponding, resets and broken pipes as Interrupted, and anything else keeps the system's
  // message.
  if (error == unexpected_eof_error()) return RfbConnectError::Interrupted{};
  // The socket conditions match the system's codes on every system (errno
  // values here, Winsock's codes on Windows).
  if (error == SocketError::Refused) return RfbConnectError::Refused{};
  for (SocketError e : {SocketError::HostUnreachable, SocketError::NetworkUnreachable, SocketError::NetworkDown,
                        SocketError::WouldBlock, SocketError::TimedOut}) {
    if (error == e) return RfbConnectError::NotResponding{};
  }
  for (SocketError e : {SocketError::Reset, SocketError::Aborted, SocketError::NotConnected, SocketError::BrokenPipe}) {
    if (error == e) return RfbConnectError::Interrupted{};
  }
  return RfbConnectError::Other{error.message()};
}

RfbError rfb_error_from_io(std::error_code error) {
  // End of stream during a session reads as the server closing, where connect_error_from_io would
  // call it Interrupted.
  if (error == unexpected_eof_error()) return RfbError::Closed{};
  return RfbError::ConnectFailed{connect_error_from_io(error)};
}

RfbError rfb_error_from_spawn(std::error_code error) {
  // Spawn failures skip the socket mapping and always carry the system's message.
  return RfbError::ConnectFailed{RfbConnectError::Other{error.message()}};
}

}  // namespace vt::rfb
