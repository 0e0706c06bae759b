#pragma once
// What the host session view shows of the sound: nothing before the App has
// an audio output; the output's problem text when it failed; otherwise the
// sound queued for playing, in whole milliseconds.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vt::app {

class App;

std::optional<std::variant<std::string, uint32_t>> audio_state(App& app);

}  // namespace vt::app
