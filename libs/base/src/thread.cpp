#include "vt/base/thread.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "vt/base/log.h"

namespace vt::base {

namespace {
constexpr std::size_t kOsNameLimit = 15;

template <typename Fn, typename... Args>
void run_guarded(const std::string& name, Fn& body, Args&&... args) {
  set_current_thread_name(name);
  try {
    body(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    log_error("thread {} failed: {}", name, e.what());
  } catch (...) {
    log_error("thread {} failed", name);
  }
}
}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsNameLimit) return std::string(name);
  auto dash = name.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? std::string_view{} : name.substr(dash);
  if (tail.size() >= kOsNameLimit / 2) tail = {};
  std::string out(name.substr(0, kOsNameLimit - tail.size()));
  out += tail;
  return out;
}

#ifdef _WIN32
// Windows names a thread with its description (Windows 10 1607 and later,
// looked up so that an older system just leaves it unnamed). The threads
// library's own naming raises a debugger exception in every new thread and
// finds the thread by its handle, which a detach has already closed.
namespace {
template <typename F>
F kernel_function(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, name)));
}
}  // namespace

void set_current_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = kernel_function<SetDescription>("SetThreadDescription");
  if (set_description == nullptr) return;
  const std::string ascii = os_thread_name(name);  // our names are ASCII
  const std::wstring wide(ascii.begin(), ascii.end());
  (void)set_description(::GetCurrentThread(), wide.c_str());
}

std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = kernel_function<GetDescription>("GetThreadDescription");
  PWSTR wide = nullptr;
  if (get_description == nullptr || FAILED(get_description(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
  std::string out;
  for (const wchar_t* c = wide; *c != L'\0'; ++c) out += *c < 0x80 ? static_cast<char>(*c) : '?';
  ::LocalFree(wide);
  return out;
}
#else
void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  std::array<char, 32> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}
#endif

std::jthread spawn_named(std::string name, std::function<void()> body) {
  return std::jthread([name = std::move(name), body = std::move(body)]() mutable { run_guarded(name, body); });
}

void spawn_detached(std::string name, std::function<void()> body) {
  // A mutex and a condition rather than std::latch: MinGW's atomic wait
  // behind std::latch could miss its wake-up and leave the thread waiting.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  std::thread thread([name = std::move(name), body = std::move(body), gate]() mutable {
    {
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
    }
    run_guarded(name, body);
  });
  thread.detach();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_one();
}

std::jthread spawn_named(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread(
      [name = std::move(name), body = std::move(body)](std::stop_token st) mutable { run_guarded(name, body, st); });
}

}  // namespace vt::base
