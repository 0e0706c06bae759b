// The Windows clipboard behind `ClipboardBackend`.
//
// One thread ("vantrel-clip") owns a message-only window, the clipboard
// owner of what we write, and runs its message loop, so that other programs
// emptying the clipboard are answered at once. Reads and writes run there:
// the `_async` forms hand them over and return; the plain forms wait for them
// with a bound. The change counter is the system's clipboard sequence number,
// read on any thread.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "vt/base/thread.h"
#include "vt/platform/clipboard.h"
#include "wide.h"

namespace vt::platform {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kBusy = "the clipboard is busy";
constexpr int kOpenTries = 20;
constexpr DWORD kOpenPauseMs = 10;
// The longest a plain read or write waits for the clipboard's thread (another
// program's delayed rendering can hold a read up).
constexpr std::chrono::seconds kWaitLimit{15};
// What the history marker may hold to be read at all.
constexpr std::size_t kMarkerLimit = 64;

UINT registered(const wchar_t* name) { return ::RegisterClipboardFormatW(name); }

// Open the clipboard, retrying while another program holds it: at most
// 20 tries 10 ms apart.
bool open_clipboard_retry(HWND owner) {
  for (int i = 0; i < kOpenTries; ++i) {
    if (::OpenClipboard(owner)) return true;
    ::Sleep(kOpenPauseMs);
  }
  return false;
}

struct CloseOnExit {
  CloseOnExit() = default;
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { ::CloseClipboard(); }
};

// A copy of a format's data when it is 1 to `limit` bytes and can be locked.
std::optional<Bytes> get_clipboard_bytes(UINT format, std::size_t limit) {
  HANDLE handle = ::GetClipboardData(format);
  if (handle == nullptr) return std::nullopt;
  const SIZE_T size = ::GlobalSize(handle);
  if (size < 1 || size > limit) return std::nullopt;
  const void* data = ::GlobalLock(handle);
  if (data == nullptr) return std::nullopt;
  Bytes out(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  ::GlobalUnlock(handle);
  return out;
}

// Puts the bytes on the open clipboard; on success the system owns the memory.
std::optional<std::string> set_clipboard_bytes(UINT format, std::span<const uint8_t> bytes) {
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  if (memory == nullptr) return "GlobalAlloc";
  void* data = ::GlobalLock(memory);
  if (data == nullptr) {
    ::GlobalFree(memory);
    return "GlobalLock";
  }
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  ::GlobalUnlock(memory);
  if (::SetClipboardData(format, memory) == nullptr) {
    ::GlobalFree(memory);
    return "SetClipboardData " + std::to_string(format);
  }
  return std::nullopt;
}

// Content other programs mark as private: excluded from monitoring, from
// viewers, or from the clipboard history.
bool marked_private() {
  if (::IsClipboardFormatAvailable(registered(L"ExcludeClipboardContentFromMonitorProcessing")) ||
      ::IsClipboardFormatAvailable(registered(L"Clipboard Viewer Ignore"))) {
    return true;
  }
  const UINT history = registered(L"CanIncludeInClipboardHistory");
  if (!::IsClipboardFormatAvailable(history)) return false;
  auto value = get_clipboard_bytes(history, kMarkerLimit);
  if (!value || value->size() < 4) return false;
  return (*value)[0] == 0 && (*value)[1] == 0 && (*value)[2] == 0 && (*value)[3] == 0;
}

// The UTF-16 units of CF_UNICODETEXT data up to the first 0 unit.
std::string text_of(const Bytes& data) {
  std::wstring units;
  units.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const wchar_t unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return win::utf8_from_wide(units);
}

ClipboardContent clipboard_read(UINT png_format) {
  if (!open_clipboard_retry(nullptr)) return ClipboardContent::nothing();
  std::optional<Bytes> bitmap;
  {
    CloseOnExit close;
    if (marked_private()) return ClipboardContent::nothing();
    if (::IsClipboardFormatAvailable(CF_UNICODETEXT)) {
      auto data = get_clipboard_bytes(CF_UNICODETEXT, kClipboardReadTextLimit);
      if (!data) return ClipboardContent::nothing();
      return ClipboardContent::text(text_of(*data));
    }
    if (png_format != 0 && ::IsClipboardFormatAvailable(png_format)) {
      auto data = get_clipboard_bytes(png_format, kClipboardPngLimit);
      if (!data) return ClipboardContent::nothing();
      return ClipboardContent::image(std::move(*data));
    }
    if (::IsClipboardFormatAvailable(CF_DIBV5)) {
      bitmap = get_clipboard_bytes(CF_DIBV5, kClipboardBitmapLimit);
    } else if (::IsClipboardFormatAvailable(CF_DIB)) {
      bitmap = get_clipboard_bytes(CF_DIB, kClipboardBitmapLimit);
    }
  }
  // The conversion runs with the clipboard closed again.
  if (!bitmap) return ClipboardContent::nothing();
  auto picture = dib_to_rgba(*bitmap);
  if (!picture) return ClipboardContent::nothing();
  auto png = rgba_to_png(*picture);
  if (!png || png->size() > kClipboardPngLimit) return ClipboardContent::nothing();
  return ClipboardContent::image(std::move(*png));
}

std::optional<std::string> clipboard_write(HWND owner, UINT png_format, const ClipboardContent& content) {
  if (!open_clipboard_retry(owner)) return kBusy;
  CloseOnExit close;
  if (!::EmptyClipboard()) return "EmptyClipboard";
  if (const std::string* text = content.as_text()) {
    std::wstring units = win::wide_from_utf8(*text);
    units.push_back(L'\0');
    return set_clipboard_bytes(CF_UNICODETEXT, std::span(reinterpret_cast<const uint8_t*>(units.data()),
                                                         units.size() * sizeof(wchar_t)));
  }
  if (const Bytes* png = content.as_image()) {
    if (auto error = set_clipboard_bytes(png_format, *png)) return error;
    // Programs that read no PNG get the bitmap; a PNG that doesn't decode
    // stays on the clipboard alone.
    auto bitmap = png_to_dib(*png);
    if (!bitmap) return std::nullopt;
    return set_clipboard_bytes(CF_DIB, *bitmap);
  }
  return std::nullopt;
}

}  // namespace

class WindowsClipboard final : public ClipboardBackend {
 public:
  WindowsClipboard() : state_(std::make_shared<State>()) {
    std::promise<void> started;
    auto ready = started.get_future();
    try {
      thread_ = base::spawn_named("vantrel-clip", [state = state_, &started] { run(*state, started); });
      ready.wait();
    } catch (const std::system_error&) {
      // Without its thread the clipboard works on the caller's thread, without an owner window.
      state_->png_format = registered(L"PNG");
    }
  }

  ~WindowsClipboard() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      state_->jobs.clear();
    }
    if (thread_.joinable()) {
      ::SetEvent(state_->wake);
      thread_.join();
    }
  }

  WindowsClipboard(const WindowsClipboard&) = delete;
  WindowsClipboard& operator=(const WindowsClipboard&) = delete;

  std::optional<uint32_t> sequence_number() override { return ::GetClipboardSequenceNumber(); }

  ClipboardContent read_content() override {
    auto result = std::make_shared<std::promise<ClipboardContent>>();
    auto future = result->get_future();
    read_content_async([result](ClipboardContent c) { result->set_value(std::move(c)); });
    if (future.wait_for(kWaitLimit) != std::future_status::ready) return ClipboardContent::nothing();
    return future.get();
  }

  std::optional<std::string> write_content(const ClipboardContent& content) override {
    auto result = std::make_shared<std::promise<ClipboardWriteResult>>();
    auto future = result->get_future();
    write_content_async(content, [result](ClipboardWriteResult r) { result->set_value(std::move(r)); });
    if (future.wait_for(kWaitLimit) != std::future_status::ready) return kBusy;
    return future.get().error;
  }

  void read_content_async(std::function<void(ClipboardContent)> done) override {
    post([done = std::move(done)](State& s) { done(clipboard_read(s.png_format)); });
  }

  void write_content_async(ClipboardContent content, std::function<void(ClipboardWriteResult)> done) override {
    post([content = std::move(content), done = std::move(done)](State& s) {
      auto error = clipboard_write(s.owner, s.png_format, content);
      done(ClipboardWriteResult{std::move(error), ::GetClipboardSequenceNumber()});
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void(State&)>> jobs;
    bool stopping = false;
    HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWND owner = nullptr;  // the clipboard thread's; may stay null
    UINT png_format = 0;   // 0 when registering failed
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (wake != nullptr) ::CloseHandle(wake);
    }
  };

  void post(std::function<void(State&)> job) {
    if (!thread_.joinable()) {
      job(*state_);
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
      state_->jobs.push_back(std::move(job));
    }
    ::SetEvent(state_->wake);
  }

  // The clipboard thread: its window, then messages and jobs until closed.
  static void run(State& s, std::promise<void>& started) {
    s.owner = ::CreateWindowExW(0, L"STATIC", L"Vantrel clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
    s.png_format = registered(L"PNG");
    started.set_value();
    for (;;) {
      if (s.wake != nullptr) {
        ::MsgWaitForMultipleObjectsEx(1, &s.wake, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      } else {
        ::MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      }
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      for (;;) {
        std::function<void(State&)> job;
        {
          std::lock_guard lock(s.mutex);
          if (s.stopping || s.jobs.empty()) break;
          job = std::move(s.jobs.front());
          s.jobs.pop_front();
        }
        job(s);
      }
      std::lock_guard lock(s.mutex);
      if (s.stopping) break;
    }
    if (s.owner != nullptr) ::DestroyWindow(s.owner);
    s.owner = nullptr;
  }

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

std::unique_ptr<ClipboardBackend> create_clipboard_window() { return std::make_unique<WindowsClipboard>(); }

}  // namespace vt::platform
