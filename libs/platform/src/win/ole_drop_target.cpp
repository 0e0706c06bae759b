// The window's OLE drop target (ole_drop_target.h).
#include "ole_drop_target.h"

#include <windows.h>

#include <shlobj.h>

#include <cstring>
#include <string>

namespace vt::platform {
namespace win {
namespace {

// Asks for CF_HDROP in global memory, for the whole content, with -1 as the index for any.
FORMATETC hdrop_format() { return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

// The NUL-terminated strings of `Unit`s from byte `at` on, each whole one
// before the empty string that ends the list (or the block's end).
template <typename Unit>
std::vector<std::basic_string<Unit>> strings_of(std::span<const std::byte> block, size_t at) {
  std::vector<std::basic_string<Unit>> out;
  std::basic_string<Unit> current;
  // Each unit is copied out with memcpy because `block` may be unaligned; the loop stops once
  // fewer than sizeof(Unit) bytes remain. For example, wide "a\0b\0\0" gives {"a", "b"}, and an
  // empty string at `at` gives nothing.
  for (size_t i = at; i + sizeof(Unit) <= block.size(); i += sizeof(Unit)) {
    Unit u{};
    std::memcpy(&u, block.data() + i, sizeof(Unit));
    if (u != 0) {
      current.push_back(u);
    } else if (current.empty()) {
      break;
    } else {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  return out;  // a last string without its NUL is cut off: it is not whole
}

}  // namespace

std::vector<std::filesystem::path> paths_of_drop_files(std::span<const std::byte> block) {
  DROPFILES header{};
  if (block.size() < sizeof header) return {};
  std::memcpy(&header, block.data(), sizeof header);
  // The offset must lie past the header and inside the block; otherwise there are no paths.
  if (header.pFiles < sizeof header || header.pFiles >= block.size()) return {};
  std::vector<std::filesystem::path> paths;
  if (header.fWide) {
    for (auto& s : strings_of<wchar_t>(block, header.pFiles)) paths.emplace_back(std::move(s));
  } else {
    for (const auto& s : strings_of<char>(block, header.pFiles)) {
      // The first call only measures the UTF-16 length; a string that fails to convert gives n = 0
      // and is dropped.
      const int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
      std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
      if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), wide.data(), n);
      if (!wide.empty()) paths.emplace_back(std::move(wide));
    }
  }
  return paths;
}

// Both interfaces answer with the same pointer, and each success adds a reference that the caller
// releases.
HRESULT STDMETHODCALLTYPE OleDropTarget::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) {
    *object = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE OleDropTarget::AddRef() { return ++refs_; }

// The destructor is private, so the last Release is the only way the object goes away; the
// decrement is atomic because COM may call from other threads.
ULONG STDMETHODCALLTYPE OleDropTarget::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

DWORD OleDropTarget::effect_for(DWORD allowed) const {
  // For example, a file drag with allowed = COPY|MOVE into an accepting state gives COPY, while a
  // source allowing only MOVE gives NONE.
  const bool copy = files_ && state_ != nullptr && state_->accepts && (allowed & DROPEFFECT_COPY) != 0;
  return copy ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

void OleDropTarget::hover(bool on) {
  // `changed` is called only when set_hovering reports a change.
  if (state_ != nullptr && state_->set_hovering(on) && state_->changed) state_->changed();
}

HRESULT STDMETHODCALLTYPE OleDropTarget::DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  if (effect == nullptr) return E_INVALIDARG;
  FORMATETC format = hdrop_format();
  // Remembered here so that DragOver and Drop can answer without asking the data object again.
  files_ = data != nullptr && data->QueryGetData(&format) == S_OK;
  hover(files_);
  *effect = effect_for(*effect);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE OleDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
  if (effect == nullptr) return E_INVALIDARG;
  *effect = effect_for(*effect);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE OleDropTarget::DragLeave() {
  files_ = false;
  hover(false);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE OleDropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  if (effect == nullptr) return E_INVALIDARG;
  *effect = effect_for(*effect);
  files_ = false;
  std::vector<std::filesystem::path> paths;
  FORMATETC format = hdrop_format();
  STGMEDIUM medium{};
  if (*effect != DROPEFFECT_NONE && data != nullptr && data->GetData(&format, &medium) == S_OK) {
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr) {
      if (const void* bytes = ::GlobalLock(medium.hGlobal)) {
        // GlobalSize bounds the span, so the parse never reads past the locked block.
        paths = paths_of_drop_files({static_cast<const std::byte*>(bytes), ::GlobalSize(medium.hGlobal)});
        ::GlobalUnlock(medium.hGlobal);
      }
    }
    ::ReleaseStgMedium(&medium);
  }
  // A drop that yields no paths is reported to the source as no effect.
  if (paths.empty()) *effect = DROPEFFECT_NONE;
  if (state_ != nullptr && state_->add_dropped(std::move(paths)) && state_->changed) state_->changed();
  return S_OK;
}

}  // namespace win
}  // namespace vt::platform
