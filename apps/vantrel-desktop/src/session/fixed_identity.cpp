/*
 * Makes a fresh key pair, ending the process with status 1 when generation fails.
 */
#include "session/fixed_identity.h"

#include <cstdlib>

#include "vt/base/log.h"

namespace vt::app {

crypto::KeyPair fresh_identity_or_exit() {
  auto pair = crypto::generate_keypair();
  if (!pair) {
    base::log_line("system randomness");
    std::exit(1);
  }
  return *pair;
}

}  // namespace vt::app
