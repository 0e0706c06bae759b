#pragma once
// What session control needs of the App, for tests: a library kept in
// memory, secrets, options and a quiet repaint hook.
#include <memory>
#include <optional>
#include <string>

#include "app/active_session.h"
#include "vt/store/protector.h"

namespace vt::app::testing {

struct SessionHarness {
  store::Library library;
  store::SecretStore secrets{std::make_unique<store::DevProtector>()};
  std::optional<std::string> last_error;
  Options options;

  SessionContext context() {
    SessionContext ctx;
    ctx.library = &library;
    ctx.secrets = &secrets;
    ctx.last_error = &last_error;
    ctx.options = &options;
    ctx.repaint = std::make_shared<const std::function<void()>>([] {});
    return ctx;
  }
};

}  // namespace vt::app::testing
