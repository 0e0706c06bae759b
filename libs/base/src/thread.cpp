#include "vt/base/thread.h"

#include <pthread.h>

#include <array>
#include <exception>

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

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name() {
  std::array<char, 32> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

std::jthread spawn_named(std::string name, std::function<void()> body) {
  return std::jthread([name = std::move(name), body = std::move(body)]() mutable { run_guarded(name, body); });
}

std::jthread spawn_named(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread(
      [name = std::move(name), body = std::move(body)](std::stop_token st) mutable { run_guarded(name, body, st); });
}

}  // namespace vt::base
