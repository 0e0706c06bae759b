// Showing a received file in the file manager, against a private session bus
// (dbus-daemon started here) with a file manager of our own on it, and the
// fall-back to xdg-open (a recording stand-in on PATH).
#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "vt/platform/downloads.h"
#include "../src/linux/downloads.h"
#include "vt/testing/temp_dir.h"
#include "vt/testing/wait.h"

// The process environment is passed to posix_spawnp, so the daemon inherits the test's variables.
extern char** environ;

namespace vt::platform {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets a variable for its own scope. On destruction it restores the earlier value, or unsets the
// variable if there was none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// dbus-daemon on a socket in `dir`, for this test only.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : address_("unix:path=" + (dir / "bus").string()) {
    const std::string addr_arg = "--address=" + address_;
    // --nofork keeps the daemon as the spawned child, so pid_ is the process that kill and waitpid
    // act on.
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addr_arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If the spawn fails, pid_ is -1 and running() reports false.
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ <= 0) return;
    // The socket's file appears at bind(), before the daemon listens: ready
    // once a connection is taken (at most 60 s, and not after the daemon ended).
    bool ended = false;
    const bool ready = vt::testing::wait_until([&] {
      // WNOHANG returns the pid once the daemon has exited, for example on a bad configuration.
      // That call also reaps it, so it is not killed later.
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      return ended || accepts(dir / "bus");
    });
    if (ready && !ended) return;
    // On timeout the daemon is still alive, so it is terminated and reaped here. If it had ended,
    // waitpid above already reaped it.
    if (!ended) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // -1 makes running() false and makes the destructor skip kill.
    pid_ = -1;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  // A connect that is refused means the socket is bound but not yet listening. Each probe closes
  // its descriptor so repeated polling does not leak.
  static bool accepts(const fs::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size minus one bytes into the zeroed struct keeps sun_path terminated even
    // when a long path is cut short.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string address_;
  pid_t pid_ = -1;
};

// Owns org.freedesktop.FileManager1 and records the URIs of ShowItems calls.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    // A private connection must say Hello through dbus_bus_register before it can request a name.
    if (conn_ != nullptr && dbus_bus_register(conn_, &err)) {
      // With DO_NOT_QUEUE, a name already owned makes the request fail instead of waiting, so
      // owned_ is true only for the primary owner.
      owned_ = dbus_bus_request_name(conn_, "org.freedesktop.FileManager1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    dbus_error_free(&err);
    // The serving thread starts only when the name is held, since serve reads conn_.
    if (owned_) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeFileManager() {
    // The thread is stopped and joined before the connection closes, so serve never touches a
    // closed connection. It notices the stop within the 50 ms read_write timeout.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      // A private connection has to be closed before its last unref.
      dbus_connection_unref(conn_);
    }
  }
  bool ready() const { return owned_; }
  // Returns a copy under the lock, since the serving thread appends to the list concurrently.
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  void serve(const std::stop_token& stop) {
    // The loop also ends when read_write returns false, which happens once the connection is lost.
    while (!stop.stop_requested() && dbus_connection_read_write(conn_, 50)) {
      while (DBusMessage* msg = dbus_connection_pop_message(conn_)) {
        if (dbus_message_is_method_call(msg, "org.freedesktop.FileManager1", "ShowItems")) {
          char** items = nullptr;
          int count = 0;
          const char* startup = nullptr;
          // ShowItems carries an array of URI strings and a startup id. If the arguments do not
          // parse, nothing is recorded, but a reply is still sent below.
          if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &count,
                                    DBUS_TYPE_STRING, &startup, DBUS_TYPE_INVALID)) {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < count; ++i) uris_.emplace_back(items[i]);
            dbus_free_string_array(items);
          }
          // Every ShowItems call is answered so the caller is not left waiting. Any other message
          // is only released.
          DBusMessage* reply = dbus_message_new_method_return(msg);
          dbus_connection_send(conn_, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(msg);
      }
    }
  }

  DBusConnection* conn_ = nullptr;
  bool owned_ = false;
  std::mutex mutex_;
  std::vector<std::string> uris_;
  std::jthread thread_;
};

// Calls reveal and waits for its answer; the call itself must return at once.
std::optional<std::string> reveal_and_wait(const fs::path& file) {
  // The callback holds the promise through a shared_ptr, so the promise stays valid even if the
  // answer arrives after this function has returned.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto got = answer->get_future();
  reveal_in_file_manager(file, [answer](std::optional<std::string> why) { answer->set_value(std::move(why)); });
  // An answer of nullopt means success; any string is the reason reveal gives for failing.
  EXPECT_EQ(got.wait_for(60s), std::future_status::ready);
  return got.get();
}

// A stand-in xdg-open that writes its argument to `record`.
fs::path fake_xdg_open(const fs::path& dir, const fs::path& record) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // printf '%s' writes the first argument with no trailing newline, so read_all can compare it
  // exactly. The record path is single-quoted in the script.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  // The owner needs execute permission for the script to be run from PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  return bin;
}

// A file that is missing reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RevealFile, TheFileManagerOnTheSessionBusShowsIt) {
  testing::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.running());
  FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  // Points reveal at the private bus. This is set after the manager owns the name, so the first
  // call already finds it.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The space in the name checks that the URI reaches the manager escaped exactly as file_uri
  // produces it, and as the only item.
  const fs::path file = dir.path() / "Downloads" / "report 1.pdf";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";

  EXPECT_EQ(reveal_and_wait(file), std::nullopt);
  EXPECT_EQ(manager.uris(), std::vector<std::string>{file_uri(file)});
}

TEST(RevealFile, WithoutAFileManagerTheFolderIsOpened) {
  testing::TempDir dir;
  const fs::path record = dir.path() / "opened";
  // The recording xdg-open comes first on PATH, ahead of the system directories.
  ScopedEnv path("PATH", fake_xdg_open(dir.path(), record).string() + ":/usr/bin:/bin");
  // The file is never created; the fallback opens its parent folder, which is what the record
  // should contain.
  const fs::path file = dir.path() / "got.txt";
  {
    // a bus where nobody owns the file manager's name
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.running());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_EQ(reveal_and_wait(file), std::nullopt);
    EXPECT_EQ(read_all(record), dir.path().string());
  }
  // Removing the record shows that the second call writes it again.
  fs::remove(record);
  // no bus at all
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
  EXPECT_EQ(reveal_and_wait(file), std::nullopt);
  EXPECT_EQ(read_all(record), dir.path().string());
}

TEST(RevealFile, NeitherWorkingIsReportedNotIgnored) {
  testing::TempDir dir;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "");
  // This PATH names a directory that is never created, so no xdg-open can be found, and the reason
  // given must name it.
  ScopedEnv path("PATH", (dir.path() / "empty").string());
  const auto why = reveal_and_wait(dir.path() / "got.txt");
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("xdg-open"), std::string::npos) << *why;
}

}  // namespace
}  // namespace vt::platform
