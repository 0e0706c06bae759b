#pragma once
// A small LAN for the tests of discovery: two network namespaces joined by a
// veth pair on 198.51.100.0/24 ("host" 198.51.100.1 on "vth", "view"
// 198.51.100.2 on "vtv"), each with its own system bus and avahi-daemon that
// see only their veth end. Built and torn down by testing/lan/vt-lan, which
// shell tests can use on their own.
//
//   auto lan = vt::testing::Lan::create();
//   if (!lan) GTEST_SKIP() << lan.error().text;  // when lan.error().unavailable; a fault otherwise
//   auto pub = (*lan)->spawn(Lan::Side::Host, {"avahi-publish", "-s", "Studio", "_selka._udp", "5960", "p=mac"});
//   int rc = (*lan)->run_in(Lan::Side::View, [&] { ... EXPECT_... });  // a child process inside "view"
//
// `run_in` forks: the child joins the side's network namespace, gets a private
// mount namespace (with the side's hosts file, when one was set, over
// /etc/hosts, and the side's bus at /run/dbus/system_bus_socket) and the
// side's bus in DBUS_SYSTEM_BUS_ADDRESS, runs the body and exits with 1 when a
// test assertion failed in it. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vt/testing/temp_dir.h"
#include "vt/testing/wait.h"

extern char** environ;

namespace vt::testing {

class Lan {
 public:
  enum class Side { Host, View };

  // A process started in one side; SIGTERM (then SIGKILL) when dropped.
  class Process {
   public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Process& operator=(Process&& o) noexcept {
      if (this != &o) {
        stop();
        pid_ = o.pid_;
        o.pid_ = -1;
      }
      return *this;
    }
    ~Process() { stop(); }
    pid_t pid() const { return pid_; }
    // Ends the process and waits for it.
    void stop() {
      if (pid_ <= 0) return;
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    // Waits for the process to end by itself; its exit code, or -1.
    int wait() {
      if (pid_ <= 0) return -1;
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

   private:
    pid_t pid_ = -1;
  };

  static std::string script() { return std::string(VT_SOURCE_DIR) + "/testing/lan/vt-lan"; }

  // Why a LAN was not made: `unavailable` when this machine can't make one
  // at all (the caller skips), otherwise a fault with the daemons' logs.
  struct Error {
    bool unavailable = false;
    std::string text;
  };

  // Builds the LAN. Its avahi-daemons run as Debian ships them (IPv6 on);
  // `ipv4_only` turns IPv6 off, for a test whose point needs that world.
  static std::expected<std::unique_ptr<Lan>, Error> create(bool ipv4_only = false) {
    if (::geteuid() != 0) return std::unexpected(Error{true, "the LAN needs root (network namespaces)"});
    std::unique_ptr<Lan> lan(new Lan());
    std::vector<std::string> argv{script(), "up", lan->dir_.path().string()};
    if (ipv4_only) argv.push_back("--ipv4-only");
    int rc = run_command(argv);
    if (rc == 77) return std::unexpected(Error{true, "network namespaces or avahi-daemon are not available here"});
    if (rc != 0) {
      return std::unexpected(Error{false, "vt-lan up failed (" + std::to_string(rc) + ")\nhost: " +
                                              lan->log("host/daemon.log") + "\nview: " + lan->log("view/daemon.log")});
    }
    lan->up_ = true;
    return lan;
  }

  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;
  ~Lan() {
    if (up_) run_command({script(), "down", dir_.path().string()});
  }

  std::filesystem::path state() const { return dir_.path(); }
  static const char* name(Side s) { return s == Side::Host ? "host" : "view"; }
  std::string netns(Side s) const { return read_file(dir_.path() / name(s) / "netns"); }
  std::string bus(Side s) const { return "unix:path=" + (dir_.path() / name(s) / "bus").string(); }

  // Stops a side's avahi-daemon and starts it again; true once it answers.
  bool restart_avahi(Side s) const { return run_command({script(), "restart-avahi", dir_.path().string(), name(s)}) == 0; }

  // A side's link-local IPv6 address ("fe80::…", without its interface);
  // empty when it has none.
  std::string link_local(Side s) const {
    std::string file = (dir_.path() / name(s)).string() + "/link-local";
    spawn_to({script(), "link-local", dir_.path().string(), name(s)}, file);
    return read_file(file);
  }
  // The interface name of a side's end of the link.
  static const char* device(Side s) { return s == Side::Host ? "vth" : "vtv"; }

  // The hosts file of a side for later `spawn`, `run` and `run_in` calls.
  void set_hosts(Side s, const std::string& content) {
    std::ofstream(dir_.path() / name(s) / "hosts") << "127.0.0.1 localhost\n" << content;
  }

  // Starts argv inside a side (its output goes to `log` under the state folder).
  Process spawn(Side s, const std::vector<std::string>& argv, const std::string& log = "") const {
    std::vector<std::string> full{script(), "exec", dir_.path().string(), name(s)};
    full.insert(full.end(), argv.begin(), argv.end());
    return Process(start(full, log.empty() ? "" : (dir_.path() / log).string()));
  }
  // Runs argv inside a side to its end; its exit code.
  int run(Side s, const std::vector<std::string>& argv) const { return spawn(s, argv).wait(); }

  // Runs `body` in a child process inside a side; the child's exit code
  // (0 when no assertion failed in it).
  int run_in(Side s, const std::function<void()>& body) const { return start_in(s, body).wait(); }
  // The same, in the background.
  Process start_in(Side s, const std::function<void()>& body) const {
    std::string ns = netns(s);
    std::filesystem::path hosts = dir_.path() / name(s) / "hosts";
    std::string bus_address = bus(s);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return Process(pid);
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(3);
    ::close(fd);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (std::filesystem::exists(hosts) &&
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(3);
    }
    // The side's bus also sits at the system bus's usual place: libdbus keeps
    // the first system bus address it read for the whole process, so a test
    // process that used the system bus before the fork would otherwise still
    // reach the machine's.
    std::filesystem::path bus_socket = dir_.path() / name(s) / "bus";
    ::mkdir("/run/dbus", 0755);  // the usual folder, when the machine has no system bus
    if (::mount("tmpfs", "/run/dbus", "tmpfs", 0, "mode=0755") != 0) ::_exit(3);
    if (int f = ::open("/run/dbus/system_bus_socket", O_WRONLY | O_CREAT | O_CLOEXEC, 0666); f >= 0) {
      ::close(f);
    } else {
      ::_exit(3);
    }
    if (::mount(bus_socket.c_str(), "/run/dbus/system_bus_socket", nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }

  // Waits (at most `limit`) until `probe` holds.
  static bool wait_until(const std::function<bool()>& probe,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return vt::testing::wait_until(probe, limit);
  }

  // The text of a file under the state folder (a log, for messages).
  std::string log(const std::string& file) const { return read_file(dir_.path() / file); }

 private:
  Lan() : dir_("vt-lan") {}

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  static pid_t start(const std::vector<std::string>& argv, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string target = out.empty() ? "/dev/null" : out;
    posix_spawn_file_actions_addopen(&fa, 1, target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void spawn_to(const std::vector<std::string>& argv, const std::string& out) {
    std::filesystem::remove(out);
    pid_t pid = start(argv, out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }

  static int run_command(const std::vector<std::string>& argv) {
    pid_t pid = start(argv, "");
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  bool up_ = false;
};

// A test with its own LAN; skipped with the reason when none can be made.
class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Lan::create();
    if (!made && made.error().unavailable) GTEST_SKIP() << made.error().text;
    ASSERT_TRUE(made) << made.error().text;
    lan = std::move(*made);
  }
  std::unique_ptr<Lan> lan;
};

}  // namespace vt::testing
