#pragma once
// A scripted stand-in for FFmpeg behind the shim table: per device type it
// says whether a decoder opens and what the pixel-format decision is after a
// send; pictures come from a queue of frame descriptors.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vt/media/ffmpeg_shim.h"

namespace vt::media::testing {

struct FakeBackend {
  int open_code = kShimOk;
  int status_after_send = kShimStatusUndecided;
  bool available = true;  // what hw_type_available says
};

struct FakeShim {
  std::map<std::string, FakeBackend> backends;  // "" is software
  std::vector<std::string> opened;
  int freed = 0;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
  int send_code = kShimOk;
  std::deque<FrameDesc> frames;
  std::deque<int> receive_codes;  // consumed before `frames` when not empty
  bool repeat_last_frame = false; // keep handing out the last frame (for long runs)
  bool keep_frames = false;       // hand out references to received pictures (else they are copied)
  int kept = 0;
  int released = 0;
};

// Installs `shim` as the active stand-in for its lifetime.
class FakeShimScope {
 public:
  explicit FakeShimScope(FakeShim& shim);
  ~FakeShimScope();
  FakeShimScope(const FakeShimScope&) = delete;
  FakeShimScope& operator=(const FakeShimScope&) = delete;
};

const ShimApi& fake_shim_api();

}  // namespace vt::media::testing
