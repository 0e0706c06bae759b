/*
 * Turns the host session's and the VNC session's error values into window texts. Each error kind,
 * or each alternative of the VNC error variant, is mapped to a `UiText` or `CommonText` key and
 * read with `tr` or `common_text`. Cases that carry a detail or a reason go through `with_detail`,
 * which appends ": " and the carried text unchanged. Unsupported encodings and messages instead
 * append their number in parentheses. Some cases share one text: unsupported version and no
 * supported authentication, and needing credentials and failed authentication. Every call builds a
 * new string and caches nothing.
 */
#include "text/error_texts.h"

#include <fmt/format.h>

#include "vt/base/overloaded.h"
#include "vt/base/utf8.h"

namespace vt::app {
namespace {

using vt::base::Overloaded;

// "{prefix}: {detail}".
std::string with_detail(Language language, UiText key, std::string_view detail) {
  // `tr` returns a view of constant data, so the prefix is copied into an owned string before
  // anything is appended. An empty detail still leaves a trailing ": ".
  std::string text(tr(language, key));
  text += ": ";
  text += detail;
  return text;
}

}  // namespace

// Every listed kind returns from the switch. Only `PairingDeclined` takes its text from the common
// labels rather than the `UiText` table.
std::string session_error_text(Language language, const client::SessionError& error) {
  using K = client::SessionError;
  switch (error.kind) {
    case K::Closed: return std::string(tr(language, UiText::SessionClosed));
    case K::EndedByHost: return std::string(tr(language, UiText::ErrEndedByHost));
    case K::NotResponding: return std::string(tr(language, UiText::ErrNotResponding));
    case K::PairingDeclined: return std::string(common_text(language, CommonText::PairingDeclined));
    case K::CodesMismatch: return std::string(tr(language, UiText::ErrCodesMismatch));
    case K::PairingVerificationFailed: return std::string(tr(language, UiText::ErrPairingVerification));
    case K::UnexpectedHost: return std::string(tr(language, UiText::ErrUnexpectedHost));
    case K::SharingOff: return std::string(tr(language, UiText::ErrSharingOff));
    case K::Network: return with_detail(language, UiText::ErrNetwork, error.detail);
    case K::Identity: return with_detail(language, UiText::ErrIdentity, error.detail);
  }
  // Reached only when `kind` holds a value outside the listed enumerators, for example one cast
  // from an integer. That case reads as the session having closed.
  return std::string(tr(language, UiText::SessionClosed));
}

std::string vnc_error_text(Language language, const rfb::RfbError& error) {
  using E = rfb::RfbError;
  using C = rfb::RfbConnectError;
  // Every lambda in the visit must return the same type, so even the plain texts are turned into
  // owned `std::string` values.
  auto text = [&](UiText key) { return std::string(tr(language, key)); };
  // For codes that are not handled, the number is shown after the generic text. For example,
  // encoding 7 gives "<unexpected text> (7)".
  auto unexpected_number = [&](long long number) {
    return fmt::format("{} ({})", tr(language, UiText::VncErrUnexpected), number);
  };
  return std::visit(
      Overloaded{
          [&](const E::Closed&) { return text(UiText::VncErrClosed); },
          [&](const E::ConnectFailed& f) {
            // A connect failure carries its own variant. Only `Other` keeps its text, shown under
            // the generic network prefix rather than a VNC one.
            return std::visit(Overloaded{
                                  [&](const C::Refused&) { return text(UiText::VncErrRefused); },
                                  [&](const C::NotResponding&) { return text(UiText::VncErrNotResponding); },
                                  [&](const C::Interrupted&) { return text(UiText::VncErrInterrupted); },
                                  [&](const C::AddressNotFound&) { return text(UiText::VncErrAddressNotFound); },
                                  [&](const C::Other& o) { return with_detail(language, UiText::ErrNetwork, o.text); },
                              },
                              f.error.value);
          },
          [&](const E::UnsupportedVersion&) { return text(UiText::VncErrUnsupported); },
          [&](const E::NoSupportedAuth&) { return text(UiText::VncErrUnsupported); },
          [&](const E::Refused& r) {
            // A reason that is empty or only Unicode white space gets the bare label plus a full
            // stop instead of a dangling ": ". The trimming is used only for this test.
            if (base::trim_unicode_space(r.reason).empty()) return text(UiText::VncErrSessionRefused) + ".";
            // A non-empty reason is appended exactly as the server sent it, untrimmed.
            return with_detail(language, UiText::VncErrSessionRefused, r.reason);
          },
          [&](const E::NeedsCredentials&) { return text(UiText::VncErrWrongCredentials); },
          [&](const E::AuthFailed&) { return text(UiText::VncErrWrongCredentials); },
          [&](const E::Protocol& p) { return with_detail(language, UiText::VncErrUnexpected, p.what); },
          [&](const E::UnsupportedEncoding& u) { return unexpected_number(u.encoding); },
          [&](const E::UnsupportedMessage& m) { return unexpected_number(m.type); },
      },
      error.value);
}

}  // namespace vt::app
