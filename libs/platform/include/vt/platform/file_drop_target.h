#pragma once
// Files dragged from other programs over a window and dropped on it. The
// window learns while files hover (to show what a drop would do) and takes
// the dropped files' paths, in order.
//
// The hover comes from the desktop's drag-and-drop protocol, which SDL does
// not report: on X11 the window's XDND messages (SDL answers them itself and
// reports only the drop), on Windows an OLE drop target registered on the
// window, which also takes the drop and tells the drag source whether the
// files would be copied. Files SDL reports as dropped are taken as well.
//
// Window thread only: the state changes while the window's events are
// handled (`handle_event`, and on Windows inside SDL's message pump).
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

union SDL_Event;
struct SDL_Window;

namespace vt::platform {

struct FileDropState;
class FileDropSource;

class FileDropTarget {
 public:
  // Watches `window` for dragged files. `changed` is called (window thread)
  // when the hover or the dropped files change outside `handle_event` (the
  // OLE drop target is called inside SDL's message pump): a wake-up for the
  // window's loop. SDL's
  // video subsystem must be initialised. Without the protocol (another video
  // driver, a failed registration) the hover is never seen; SDL's drops
  // still arrive.
  FileDropTarget(SDL_Window* window, std::function<void()> changed);
  ~FileDropTarget();
  FileDropTarget(const FileDropTarget&) = delete;
  FileDropTarget& operator=(const FileDropTarget&) = delete;

  // Takes what the window's SDL events say of drags and drops: call with
  // every event (the caller still owns a dropped file's text). Whether the
  // hover or the dropped files changed.
  bool handle_event(const SDL_Event& e);
  // Whether files are being dragged over the window (not dropped yet).
  bool files_hovering() const;
  // Files dropped on the window since the last call, in order.
  std::vector<std::filesystem::path> take_dropped_files();
  // Whether a drop would be taken now: the drag source shows a copy or a
  // refusal (on Windows; SDL answers X11 sources itself). Off at the start.
  void set_accepts_files(bool accepts);

 private:
  std::unique_ptr<FileDropState> state_;
  std::unique_ptr<FileDropSource> source_;
};

}  // namespace vt::platform
