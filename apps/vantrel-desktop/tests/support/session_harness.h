#pragma once
// What session control needs of the App, for tests: a library kept in
// memory, secrets, options and a quiet repaint hook.
#include <memory>
#include <optional>
#include <string>

#include "session/session_control.h"
#include "vt/store/protector.h"

namespace vt::app::testing {

struct SessionHarness {
  store::Library library;
  base::Locked<store::SecretStore> shared_secrets{store::SecretStore(std::make_unique<store::DevProtector>())};
  // The tests run on one thread: they read and change the store directly.
  store::SecretStore& secrets = shared_secrets.lock().get();
  std::optional<std::string> last_error;
  Options options;

  SessionContext context() {
    SessionContext ctx;
    ctx.library = &library;
    ctx.secrets = &shared_secrets;
    ctx.last_error = &last_error;
    ctx.options = &options;
    ctx.repaint = std::make_shared<const std::function<void()>>([] {});
    return ctx;
  }
};

}  // namespace vt::app::testing
