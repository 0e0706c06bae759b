#pragma once
// The outcome of one parsing step of `RfbSession` and its decoders.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "vt/rfb/error.h"

namespace vt::rfb {

// One step's outcome: incomplete (nothing consumed), advanced (bytes
// consumed, possibly 0 after a state change) or failed.
struct StepProgress {
  enum class Kind : uint8_t { Incomplete, Advanced, Failed };
  Kind kind = Kind::Incomplete;
  std::size_t consumed = 0;
  std::optional<RfbError> error;

  static StepProgress incomplete() { return StepProgress{}; }
  static StepProgress advanced(std::size_t n) { return StepProgress{Kind::Advanced, n, std::nullopt}; }
  static StepProgress failed(RfbError e) { return StepProgress{Kind::Failed, 0, std::move(e)}; }
};

}  // namespace vt::rfb
