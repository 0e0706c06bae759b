/*
 * Turns a SessionError into the one-line text shown to the user. Only the Network and Identity
 * kinds add the error's detail after a prefix. A kind value outside the switch falls back to the
 * Closed wording.
 */
#include "vt/client/session_error.h"

namespace vt::client {

std::string session_error_message(const SessionError& error) {
  switch (error.kind) {
    case SessionError::Closed:
      return "session closed";
    case SessionError::EndedByHost:
      return "the Mac ended the session";
    case SessionError::NotResponding:
      return "the Mac isn't responding";
    case SessionError::PairingDeclined:
      return "pairing declined on the Mac";
    case SessionError::CodesMismatch:
      return "the codes don't match: pairing canceled";
    case SessionError::PairingVerificationFailed:
      return "pairing verification failed (possible interference on the network)";
    case SessionError::UnexpectedHost:
      return "not the expected Mac";
    case SessionError::SharingOff:
      return "the Mac isn't accepting connections (sharing is off)";
    case SessionError::Network:
      return "network: " + error.detail;
    case SessionError::Identity:
      return "identity: " + error.detail;
  }
  // Reached only when kind holds a value that none of the cases name.
  return "session closed";
}

}  // namespace vt::client
