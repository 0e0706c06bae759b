/*
 * Reports the App's sound output state: none, its problem text, or milliseconds buffered.
 */
#include "app/audio_state.h"

#include "app/app.h"

namespace vt::app {

std::optional<std::variant<std::string, uint32_t>> audio_state(App& app) {
  if (!app.audio_output) return std::nullopt;
  if (auto text = media::audio_output_status(*app.audio_output)) return *text;
  // An output without a ring yet reports zero milliseconds.
  if (!app.audio_output->ring()) return uint32_t{0};
  return static_cast<uint32_t>(media::audio_buffered_ms(*app.audio_output->ring()));
}

}  // namespace vt::app
