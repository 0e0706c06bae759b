#include "vt/platform/file_drop_target.h"

#include <SDL.h>

#include <utility>

#include "file_drop_source.h"
#include "vt/base/utf8.h"

namespace vt::platform {

FileDropTarget::FileDropTarget(SDL_Window* window, std::function<void()> changed)
    : state_(std::make_unique<FileDropState>()) {
  state_->changed = std::move(changed);
  source_ = std::make_unique<FileDropSource>(window, *state_);
}

// The source goes first: it may still hold the state.
FileDropTarget::~FileDropTarget() { source_.reset(); }

bool FileDropTarget::handle_event(const SDL_Event& e) {
  if (e.type == SDL_DROPFILE) {
    // SDL's text of the path is UTF-8 on every platform.
    std::vector<std::filesystem::path> paths;
    if (e.drop.file != nullptr) paths.push_back(base::path_from_utf8(e.drop.file));
    return state_->add_dropped(std::move(paths));
  }
  return source_->handle_event(e);
}

bool FileDropTarget::files_hovering() const { return state_->hovering; }

std::vector<std::filesystem::path> FileDropTarget::take_dropped_files() { return std::exchange(state_->dropped, {}); }

void FileDropTarget::set_accepts_files(bool accepts) { state_->accepts = accepts; }

}  // namespace vt::platform
