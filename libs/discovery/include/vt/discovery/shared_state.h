#pragma once
// The state that the discovery service shares with every thread it starts:
// the `Directory` behind the discovery lock, the generation counter, the stop
// flag and the repaint hook. Each thread holds its own share; the state lives
// until the last of them ends.
//
// Every writer follows one rule: change the `Directory` under the lock,
// release it, then `changed()` (generation + 1, then one repaint call).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "vt/base/locked.h"
#include "vt/base/repaint.h"
#include "vt/store/directory.h"

namespace vt::discovery {

using base::RepaintHook;  // vt/base/repaint.h

struct DiscoveryShared {
  vt::base::Locked<vt::store::Directory> directory;
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stop{false};
  RepaintHook repaint;

  // After a change of the `Directory` (lock already released).
  void changed() {
    generation.fetch_add(1);
    if (repaint && *repaint) (*repaint)();
  }
};

}  // namespace vt::discovery
