#pragma once
// The window's OLE drop target: what Windows (and Wine, for X11 drags) calls
// while files are dragged over the window and when they are dropped.
#include <ole2.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "../file_drop_source.h"

namespace vt::platform::win {

// The paths of a CF_HDROP block (a DROPFILES header, then NUL-terminated
// paths ending with an empty one, UTF-16 or the ANSI code page), read
// within its bytes: a block from another program that breaks off or points
// outside itself yields the paths it holds whole, and nothing else.
std::vector<std::filesystem::path> paths_of_drop_files(std::span<const std::byte> block);

// Takes drags that offer files (CF_HDROP, nothing else): the hover and the
// drop go into the state, and the drag source is told DROPEFFECT_COPY while
// the state accepts files and the source allows copying, DROPEFFECT_NONE
// otherwise. Made with one reference; `detach` before the state goes (COM
// may hold the object longer).
class OleDropTarget final : public IDropTarget {
 public:
  explicit OleDropTarget(FileDropState* state) : state_(state) {}
  OleDropTarget(const OleDropTarget&) = delete;
  OleDropTarget& operator=(const OleDropTarget&) = delete;
  void detach() { state_ = nullptr; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL at, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL at, DWORD* effect) override;

 private:
  ~OleDropTarget() = default;
  DWORD effect_for(DWORD allowed) const;
  void hover(bool on);

  std::atomic<ULONG> refs_{1};
  FileDropState* state_;
  bool files_ = false;  // the drag under way offers files
};

}  // namespace vt::platform::win
