/*
 * Implements the shim function table over the FakeShim that a FakeShimScope stores in a file-level
 * pointer, so every call must happen while a scope is alive. Decoder handles are heap FakeHandle
 * objects cast to ShimDecoder, holding the device name and the status set by the latest send. The
 * test scripts the results: per-device open codes and statuses, a send code, and receive codes
 * that are drained before queued frames. Counters record opens, sends, frees and kept and released
 * frames.
 */
#include "fake_shim.h"

namespace vt::media::testing {
namespace {

FakeShim* active = nullptr;

struct FakeHandle {
  std::string device;
  int status = kShimStatusUndecided;
};

FakeHandle* as_fake(const ShimDecoder* d) { return reinterpret_cast<FakeHandle*>(const_cast<ShimDecoder*>(d)); }

bool available(const char* name) {
  auto it = active->backends.find(name ? name : "");
  return it != active->backends.end() && it->second.available;
}

int open(const char* device, int, void*, ShimDecoder** out) {
  std::string name = device ? device : "";
  *out = nullptr;
  auto it = active->backends.find(name);
  // A device without a backend entry gives kShimUnsupported. Only kShimOk creates a handle and
  // records the name in `opened`.
  int code = it == active->backends.end() ? kShimUnsupported : it->second.open_code;
  if (code != kShimOk) return code;
  active->opened.push_back(name);
  *out = reinterpret_cast<ShimDecoder*>(new FakeHandle{name});
  return kShimOk;
}

int send(ShimDecoder* d, const uint8_t* data, std::size_t n, int64_t) {
  auto* h = as_fake(d);
  active->sent.emplace_back(h->device, std::vector<uint8_t>(data, data + n));
  // operator[] inserts a default backend if the entry was removed after opening, so the status
  // becomes kShimStatusUndecided.
  h->status = active->backends[h->device].status_after_send;
  return active->send_code;
}

int status(const ShimDecoder* d) { return as_fake(d)->status; }

int receive(ShimDecoder*, int, FrameDesc* out) {
  if (!active->receive_codes.empty()) {
    int c = active->receive_codes.front();
    active->receive_codes.pop_front();
    if (c != kShimOk) return c;
  }
  if (active->frames.empty()) return kShimAgain;
  *out = active->frames.front();
  // With one frame left and repeat_last_frame set, the frame stays queued and an Again code is
  // queued. For example, with frames={d}, the first receive returns d and the second returns
  // kShimAgain.
  if (active->repeat_last_frame && active->frames.size() == 1) {
    active->receive_codes.push_back(kShimAgain);  // one picture per send
  } else {
    active->frames.pop_front();
  }
  return kShimOk;
}

void release(ShimDecoder* d) {
  ++active->freed;
  delete as_fake(d);
}

ShimFrame* keep(ShimDecoder* d) {
  if (!active->keep_frames) return nullptr;
  ++active->kept;
  return reinterpret_cast<ShimFrame*>(d);  // any non-null token
}

void release_frame(ShimFrame*) { ++active->released; }

const ShimApi kApi{available, open, send, status, receive, release, keep, release_frame};

}  // namespace

// The pointer is overwritten rather than stacked; destroying a scope sets it back to null.
FakeShimScope::FakeShimScope(FakeShim& shim) { active = &shim; }
FakeShimScope::~FakeShimScope() { active = nullptr; }

const ShimApi& fake_shim_api() { return kApi; }

}  // namespace vt::media::testing
