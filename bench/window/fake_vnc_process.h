#pragma once
// vt-fake-vnc in a process of its own (so that its threads are not counted
// with the window's), started with the given arguments; the port it listens
// on, 0 when it did not start. It quits when its input ends. (Its log is
// drained on a thread of this process that sleeps in read.)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vt::bench {

struct FakeVncProcess {
  pid_t pid = -1;
  int in = -1;
  uint16_t port = 0;
  explicit FakeVncProcess(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::string program = VT_FAKE_VNC;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    std::string line;
    char c;
    pollfd p{from_child[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    if (line.starts_with("port ")) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    // Its log is read and dropped: a closed pipe would end it at its next line.
    drain_ = std::thread([fd = from_child[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
  }
  ~FakeVncProcess() {
    if (in >= 0) ::close(in);  // end of its input: it quits
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (drain_.joinable()) drain_.join();
  }
  FakeVncProcess(const FakeVncProcess&) = delete;
  FakeVncProcess& operator=(const FakeVncProcess&) = delete;

 private:
  std::thread drain_;
};

}  // namespace vt::bench
