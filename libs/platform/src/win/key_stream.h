#pragma once
// The Windows key stream's reading of the keyboard hook's reports.
#include <cstdint>

#include "vt/platform/key_stream.h"

namespace vt::platform {

// The queued form of one key as the keyboard hook reports it (the virtual
// key, scan code and flags of its KBDLLHOOKSTRUCT): Pause and Num Lock are
// known by their virtual keys (their scan codes vary), every other key by the
// low byte of its scan code, with 0xE000 for an extended key.
HookKeyEvent hook_key_event(uint32_t virtual_key, uint32_t scan_code, uint32_t flags);

}  // namespace vt::platform
