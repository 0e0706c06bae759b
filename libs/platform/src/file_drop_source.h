#pragma once
// The platform's side of FileDropTarget (vt/platform/file_drop_target.h): one
// form per platform, chosen by the build (linux/, win/), over the state they
// share.
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "vt/platform/file_drop_target.h"

namespace vt::platform {

struct FileDropState {
  bool hovering = false;
  bool accepts = false;
  std::vector<std::filesystem::path> dropped;
  // Called by a form whose changes arrive outside `handle_event`.
  std::function<void()> changed;

  // Whether the hover changed.
  bool set_hovering(bool on) { return std::exchange(hovering, on) != on; }
  // A drop ends the hover. Whether anything changed.
  bool add_dropped(std::vector<std::filesystem::path> paths) {
    const bool was = std::exchange(hovering, false);
    for (auto& p : paths) dropped.push_back(std::move(p));
    return was || !paths.empty();
  }
};

class FileDropSource {
 public:
  // Starts the platform's watch of `window` over `state` (which outlives it).
  FileDropSource(SDL_Window* window, FileDropState& state);
  ~FileDropSource();
  FileDropSource(const FileDropSource&) = delete;
  FileDropSource& operator=(const FileDropSource&) = delete;
  // An SDL event the platform's protocol arrives in; whether the hover changed.
  bool handle_event(const SDL_Event& e);

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace vt::platform
