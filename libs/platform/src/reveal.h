#pragma once
// Showing a file in the file manager, shared by the system's forms: the
// work runs on a thread of its own, the file's absolute path goes to the
// system's first way and, when that fails, to its second.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "vt/base/thread.h"

namespace vt::platform {

// A way to show a file: nothing when it worked, else the reason.
using RevealWay = std::optional<std::string> (*)(const std::filesystem::path& absolute);

inline void reveal_off_thread(std::filesystem::path file, RevealWay first, RevealWay second,
                              std::function<void(std::optional<std::string>)> done) {
  auto work = [file = std::move(file), first, second, done]() {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec) {
      done(ec.message());
      return;
    }
    if (!first(absolute)) {
      done(std::nullopt);
      return;
    }
    done(second(absolute));
  };
  try {
    base::spawn_detached("vantrel-reveal", std::move(work));
  } catch (const std::system_error& e) {
    done(e.what());
  }
}

}  // namespace vt::platform
