#pragma once
// Named threads. Every thread the program starts carries a name beginning
// "vantrel-" or "vt-rfb-"; the OS keeps at most 15 characters, so longer names
// are shortened here and nowhere else (`os_thread_name`).
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vt::base {

// The name as the OS can hold it: names of 15 characters or fewer stay as they
// are; longer ones keep their last "-" part (an index such as "-12") and as much
// of the front as fits.
std::string os_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the OS reports it.
std::string current_thread_name();

// Starts `body` on a new thread named `name`. An exception escaping `body` is
// caught at the thread boundary and reported on standard error; it never
// terminates the process.
std::jthread spawn_named(std::string name, std::function<void()> body);
std::jthread spawn_named(std::string name, std::function<void(std::stop_token)> body);

// Starts `body` on a new thread named `name` that nobody joins (as
// `spawn_named`, then detached). The thread is detached before `body` runs:
// a thread that ended before its detach leaves its record to the detach, and
// the Windows threads library then hands that record to the next new thread
// while the ended one is still leaving, which can hold the new thread before
// its first line for seconds. Throws std::system_error when no thread starts.
void spawn_detached(std::string name, std::function<void()> body);

}  // namespace vt::base
