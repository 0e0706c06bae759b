/*
 * Runs a program as a child with a changed environment, stdin from the null device and stdout and
 * stderr captured in temporary files. It kills the child once it outruns a time limit and returns
 * the exit code, output and elapsed time, plus peak memory on POSIX. Both platforms share
 * changed_environment. Windows builds a quoted command line and a UTF-16 environment block for
 * CreateProcessW and waits on the process handle; POSIX uses posix_spawnp and polls wait4 every 10
 * ms. Output is read only after the child has ended, by rewinding each file.
 */
#include "vantrel_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vt::app::testing {

#ifndef VT_VANTREL_PROGRAM
// Used when the build defines no program path; a bare name leaves the search to the platform's
// process start.
#define VT_VANTREL_PROGRAM "vantrel"
#endif

std::string vantrel_path() { return VT_VANTREL_PROGRAM; }

namespace {

// This process's environment with `changes` ("NAME=VALUE" added or
// replacing, "NAME" removed) applied.
std::vector<std::string> changed_environment(std::vector<std::string> environment,
                                             const std::vector<std::string>& changes) {
  for (const auto& change : changes) {
    auto eq = change.find('=');
    // The key keeps its '=' so that removing HOME does not also drop HOMEDIR entries. For example,
    // "LANG=C" gives the key "LANG=", removes every LANG entry and adds "LANG=C", while "LANG"
    // alone only removes.
    std::string key = change.substr(0, eq == std::string::npos ? change.size() : eq + 1);
    if (eq == std::string::npos) key += '=';
    std::erase_if(environment, [&](const std::string& v) { return v.starts_with(key); });
    if (eq != std::string::npos) environment.push_back(change);
  }
  return environment;
}

}  // namespace

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  // The first call measures the UTF-16 length, and the second converts into a buffer of exactly
  // that size.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// `arg` as the C runtime's and CommandLineToArgvW's reading of a command line
// gives it back.
std::wstring quoted(const std::wstring& arg) {
  // Arguments with no spaces, tabs, newlines or quotes pass bare. An empty argument is still
  // quoted so that it is not lost.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows. Before a quote each one is doubled and one
    // more escapes the quote, so a\"b comes out as "a\\\"b".
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so they do not escape the closing quote.
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// A temporary file the child inherits as a standard stream; gone once closed.
HANDLE temp_file() {
  wchar_t folder[MAX_PATH + 1] = {};
  wchar_t name[MAX_PATH + 1] = {};
  if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"vtp", 0, name) == 0) {
    throw std::runtime_error("no temporary file");
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The handle is inheritable so the child can write to it, and the file is deleted once the last
  // handle to it, the parent's or the child's, is closed.
  HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("no temporary file");
  return h;
}

std::string read_all(HANDLE h) {
  std::string text;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

}  // namespace

// The child's peak memory is not measured here (max_rss_kib stays 0).
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  std::vector<std::string> environment;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings, ended by an empty one.
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) environment.push_back(narrow(e));
    ::FreeEnvironmentStringsW(block);
  }
  std::wstring env_block;
  for (const auto& v : changed_environment(std::move(environment), env)) env_block += wide(v) + L'\0';
  // This second NUL ends the block.
  env_block += L'\0';
  std::wstring command = quoted(wide(program));
  for (const auto& a : args) command += L" " + quoted(wide(a));

  HANDLE out = temp_file();
  HANDLE err = temp_file();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // With stdin on the NUL device, a child that reads input sees end of file at once.
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION child{};
  bool started = false;
  DWORD error = 0;
  // Wine now and then fails a start with ERROR_INTERNAL_ERROR while its
  // server is busy with other processes; a second try starts the program.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               env_block.data(), nullptr, &startup, &child) != 0;
    error = started ? 0 : ::GetLastError();
    // Only ERROR_INTERNAL_ERROR is retried, at most five tries 200 ms apart; any other result ends
    // the loop at once.
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  ::CloseHandle(in);
  if (!started) {
    ::CloseHandle(out);
    ::CloseHandle(err);
    throw std::runtime_error("can't start " + program + ": error " + std::to_string(error));
  }
  ::CloseHandle(child.hThread);
  ProcessResult result;
  const auto start = std::chrono::steady_clock::now();
  // On timeout the child is terminated with code 1 and awaited, so the output files are complete;
  // exit_code is then left unfilled.
  if (::WaitForSingleObject(child.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.hProcess, 1);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    result.timed_out = true;
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  DWORD code = 0;
  if (!result.timed_out && ::GetExitCodeProcess(child.hProcess, &code)) result.exit_code = static_cast<int>(code);
  ::CloseHandle(child.hProcess);
  result.out = read_all(out);
  result.err = read_all(err);
  ::CloseHandle(out);
  ::CloseHandle(err);
  return result;
}
#else
namespace {

std::string read_all(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

int temp_file() {
  // mkstemp replaces the six X's in place. Unlinking at once leaves the file reachable only
  // through this descriptor and the child's copy, and it disappears when both are closed.
  char name[] = "/tmp/vt-proc-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment = changed_environment(std::move(environment), env);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers point into environment, which stays alive until the spawn has returned.
  for (auto& v : environment) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out_fd = temp_file();
  int err_fd = temp_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to the unlinked files, and the parent keeps its own
  // descriptors to read them afterwards.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare name and returns an error number instead of setting
  // errno, hence strerror(rc).
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(out_fd);
    ::close(err_fd);
    throw std::runtime_error("can't start " + program + ": " + std::strerror(rc));
  }
  ProcessResult result;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + limit;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    // With WNOHANG this returns 0 while the child still runs. The rusage filled in on reaping
    // holds the child's peak resident size, in kilobytes on Linux.
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    // Because of the 10 ms polling, the child may run slightly past the limit before SIGKILL; the
    // blocking wait4 then reaps it.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.max_rss_kib = usage.ru_maxrss;
  // A child ended by a signal, including the timeout's SIGKILL, gets no exit_code.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_all(out_fd);
  result.err = read_all(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return result;
}
#endif

}  // namespace vt::app::testing
