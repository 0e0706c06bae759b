// The Windows form of the file drop target: its OLE drop target called as
// OLE calls it, and a drag from an X11 drag source, which Wine turns into
// those calls on the window's registered target. On Linux this file holds no
// test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <ole2.h>
#include <shlobj.h>

#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/win/ole_drop_target.h"
#include "vt/platform/file_drop_target.h"
#include "vt/testing/wait.h"
#include "wine_host.h"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;
using testing::host_temp_path;
using testing::run_host;
using testing::windows_path;
using vt::testing::wait_until;

// A CF_HDROP block: the header, then each path with its NUL and the empty
// path that ends the list, in UTF-16 or single bytes.
std::vector<std::byte> drop_files_block(const std::vector<std::wstring>& paths, bool wide = true) {
  DROPFILES header{};
  header.pFiles = sizeof header;
  header.fWide = wide ? TRUE : FALSE;
  std::vector<std::byte> block(sizeof header);
  std::memcpy(block.data(), &header, sizeof header);
  auto put = [&](const void* p, size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    block.insert(block.end(), b, b + n);
  };
  for (const auto& path : paths) {
    if (wide) {
      put(path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    } else {
      const std::string narrow(path.begin(), path.end());
      put(narrow.c_str(), narrow.size() + 1);
    }
  }
  const wchar_t end = 0;
  put(&end, wide ? sizeof end : 1);
  return block;
}

TEST(WindowsFileDrop, ThePathsOfADropFilesBlockAreReadWithinItsBytes) {
  const std::wstring jurgen = L"C:\\Users\\J\u00FCrgen\\\u65E5\u672C.txt";
  const std::vector<std::byte> two = drop_files_block({jurgen, L"D:\\b"});
  std::vector<std::byte> outside = two;
  DROPFILES header{};
  std::memcpy(&header, outside.data(), sizeof header);
  header.pFiles = static_cast<DWORD>(outside.size() + 100);
  std::memcpy(outside.data(), &header, sizeof header);
  struct Case {
    const char* what;
    std::vector<std::byte> block;
    std::vector<fs::path> paths;
  };
  const std::vector<Case> cases = {
      {"two UTF-16 paths", two, {fs::path(jurgen), fs::path(L"D:\\b")}},
      {"single-byte paths", drop_files_block({L"C:\\a.txt", L"C:\\b"}, false), {fs::path(L"C:\\a.txt"), fs::path(L"C:\\b")}},
      // Cut inside the second path: only the first is whole.
      {"cut off", std::vector<std::byte>(two.begin(), two.end() - 6), {fs::path(jurgen)}},
      {"no list end", std::vector<std::byte>(two.begin(), two.end() - 2), {fs::path(jurgen), fs::path(L"D:\\b")}},
      {"list outside the block", outside, {}},
      {"shorter than the header", std::vector<std::byte>(two.begin(), two.begin() + 10), {}},
      {"empty list", drop_files_block({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(win::paths_of_drop_files(c.block), c.paths) << c.what;
}

// A drag source's data: CF_HDROP from a block, or only text.
class FakeData final : public IDataObject {
 public:
  explicit FakeData(std::vector<std::byte> hdrop, bool files = true) : hdrop_(std::move(hdrop)), files_(files) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
      *out = static_cast<IDataObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, hdrop_.size());
    std::memcpy(::GlobalLock(memory), hdrop_.data(), hdrop_.size());
    ::GlobalUnlock(memory);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = memory;
    medium->pUnkForRelease = nullptr;
    ++gets;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    const bool hdrop = format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) != 0;
    const bool text = format->cfFormat == CF_UNICODETEXT && (format->tymed & TYMED_HGLOBAL) != 0;
    return (files_ ? hdrop : text) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }
  int gets = 0;

 private:
  std::vector<std::byte> hdrop_;
  bool files_;
};

struct DropTargetFixture {
  FileDropState state;
  int wakes = 0;
  win::OleDropTarget* target = new win::OleDropTarget(&state);
  DropTargetFixture() { state.changed = [this] { ++wakes; }; }
  ~DropTargetFixture() {
    target->detach();
    target->Release();
  }
  DWORD enter(IDataObject* data, DWORD allowed) {
    DWORD effect = allowed;
    EXPECT_EQ(target->DragEnter(data, 0, POINTL{10, 10}, &effect), S_OK);
    return effect;
  }
  DWORD over(DWORD allowed) {
    DWORD effect = allowed;
    EXPECT_EQ(target->DragOver(0, POINTL{12, 12}, &effect), S_OK);
    return effect;
  }
  DWORD drop(IDataObject* data, DWORD allowed) {
    DWORD effect = allowed;
    EXPECT_EQ(target->Drop(data, 0, POINTL{12, 12}, &effect), S_OK);
    return effect;
  }
};

TEST(WindowsFileDrop, FilesHoverAndDropWhileAccepted) {
  const std::wstring name = L"C:\\Users\\J\u00FCrgen\\\u65E5\u672C.txt";
  FakeData files(drop_files_block({name, L"C:\\two"}));
  DropTargetFixture f;
  f.state.accepts = true;
  const DWORD any = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
  EXPECT_EQ(f.enter(&files, any), DWORD{DROPEFFECT_COPY});
  EXPECT_TRUE(f.state.hovering);
  EXPECT_EQ(f.wakes, 1);
  EXPECT_EQ(f.over(any), DWORD{DROPEFFECT_COPY});
  // A source that only moves files: never moved away from it.
  EXPECT_EQ(f.over(DROPEFFECT_MOVE), DWORD{DROPEFFECT_NONE});
  EXPECT_EQ(f.drop(&files, any), DWORD{DROPEFFECT_COPY});
  EXPECT_FALSE(f.state.hovering);
  EXPECT_EQ(f.state.dropped, (std::vector<fs::path>{fs::path(name), fs::path(L"C:\\two")}));
  // (compared, not printed: the Windows googletest has no char8_t printer)
  EXPECT_TRUE(f.state.dropped[0].u8string() == u8"C:\\Users\\J\u00FCrgen\\\u65E5\u672C.txt");
  EXPECT_EQ(f.wakes, 2);
}

TEST(WindowsFileDrop, ARefusedOrFilelessDragIsNeitherCopiedNorTaken) {
  FakeData files(drop_files_block({L"C:\\a"}));
  FakeData text({}, false);
  {
    // The window takes no files now: the overlay shows, the source is told no.
    DropTargetFixture f;
    EXPECT_EQ(f.enter(&files, DROPEFFECT_COPY), DWORD{DROPEFFECT_NONE});
    EXPECT_TRUE(f.state.hovering);
    EXPECT_EQ(f.drop(&files, DROPEFFECT_COPY), DWORD{DROPEFFECT_NONE});
    EXPECT_TRUE(f.state.dropped.empty());
    EXPECT_EQ(files.gets, 0);
    EXPECT_FALSE(f.state.hovering);
  }
  {
    // Text, not files: no hover at all.
    DropTargetFixture f;
    f.state.accepts = true;
    EXPECT_EQ(f.enter(&text, DROPEFFECT_COPY), DWORD{DROPEFFECT_NONE});
    EXPECT_FALSE(f.state.hovering);
    EXPECT_EQ(f.drop(&text, DROPEFFECT_COPY), DWORD{DROPEFFECT_NONE});
    EXPECT_TRUE(f.state.dropped.empty());
    EXPECT_EQ(f.wakes, 0);
  }
  {
    // The window starts taking files while the drag hovers (a session
    // window shows up under it): the next answer is a copy, and the drop is
    // taken; stopping again refuses the drop.
    DropTargetFixture f;
    EXPECT_EQ(f.enter(&files, DROPEFFECT_COPY | DROPEFFECT_MOVE), DWORD{DROPEFFECT_NONE});
    f.state.accepts = true;
    EXPECT_EQ(f.over(DROPEFFECT_COPY | DROPEFFECT_MOVE), DWORD{DROPEFFECT_COPY});
    EXPECT_EQ(f.drop(&files, DROPEFFECT_COPY | DROPEFFECT_MOVE), DWORD{DROPEFFECT_COPY});
    EXPECT_EQ(f.state.dropped, std::vector<fs::path>{fs::path(L"C:\\a")});
    f.state.dropped.clear();
    f.enter(&files, DROPEFFECT_COPY);
    f.state.accepts = false;
    EXPECT_EQ(f.over(DROPEFFECT_COPY), DWORD{DROPEFFECT_NONE});
    EXPECT_EQ(f.drop(&files, DROPEFFECT_COPY), DWORD{DROPEFFECT_NONE});
    EXPECT_TRUE(f.state.dropped.empty());
  }
  {
    // Files that leave again.
    DropTargetFixture f;
    f.state.accepts = true;
    f.enter(&files, DROPEFFECT_COPY);
    EXPECT_EQ(f.target->DragLeave(), S_OK);
    EXPECT_FALSE(f.state.hovering);
    EXPECT_TRUE(f.state.dropped.empty());
    EXPECT_EQ(f.wakes, 2);
  }
}

// The whole way: a file manager's XDND drag on the display (the project's
// drag source), Wine's OLE calls on the registered target of an SDL window.
TEST(WindowsFileDrop, AnXdndDragOverTheWindowHoversAndDrops) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  const std::string title = "vt-drop-test-" + std::to_string(::GetCurrentProcessId());
  SDL_Window* window = SDL_CreateWindow(title.c_str(), 100, 100, 400, 300, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  int wakes = 0;
  {
    FileDropTarget drops(window, [&] { ++wakes; });
    drops.set_accepts_files(true);
    auto pump = [&] {
      SDL_Event e;
      while (SDL_PollEvent(&e) != 0) {
        drops.handle_event(e);
        if (e.type == SDL_DROPFILE) SDL_free(e.drop.file);
      }
      return false;
    };
    // A name beyond ASCII, which Wine hands over in UTF-16 (the host's shell
    // spells it: the commands given to it are ASCII).
    const std::string stem = host_temp_path("dropped-");
    const std::string file = stem + "$(printf '\\303\\274').txt";
    ASSERT_EQ(run_host("printf hi > " + file), 0);
    const std::string leave = host_temp_path("leave");
    // The source drags to the middle of the window, as xdotool finds it.
    const std::string drag = "wid=$(xdotool search --sync --onlyvisible --name '^" + title +
                             "$' | head -n1); eval $(xdotool getwindowgeometry --shell $wid); python3 '" VT_SOURCE_DIR
                             "/testing/gui/xdnd_drop.py' $DISPLAY $wid $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) " +
                             file + " --timeout 60";
    ASSERT_EQ(run_host("(" + drag + " --hover-until '" + leave + "' &)"), 0);
    EXPECT_TRUE(wait_until([&] { return pump() || drops.files_hovering(); }, std::chrono::seconds(60)))
        << "the drag never hovered";
    EXPECT_GE(wakes, 1);
    ASSERT_TRUE(testing::write_host_file(leave, {}));
    EXPECT_TRUE(wait_until([&] { return pump() || !drops.files_hovering(); }, std::chrono::seconds(60)))
        << "the drag never left";
    EXPECT_TRUE(drops.take_dropped_files().empty());

    // A drop: the source ends once the target finished it.
    ASSERT_EQ(run_host(drag, std::chrono::seconds(90)), 0) << "the drop was not taken";
    std::vector<fs::path> dropped;
    EXPECT_TRUE(wait_until([&] {
      pump();
      for (auto& p : drops.take_dropped_files()) dropped.push_back(std::move(p));
      return !dropped.empty();
    }, std::chrono::seconds(60)));
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0], fs::path(windows_path(stem) + L"\u00FC.txt"));
    EXPECT_FALSE(drops.files_hovering());
    run_host("rm -f " + file);
    ::DeleteFileW(windows_path(leave).c_str());
  }
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace vt::platform
#endif
