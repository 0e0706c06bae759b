#pragma once
// For the Windows tests under Wine: running programs of the machine Wine runs
// on (xclip, xdotool, setxkbmap on the test run's own display) and trading
// files with them through Wine's drive Z:, which is the root folder there.
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vt/testing/wait.h"

namespace vt::platform::testing {

// A file name under the host's /tmp, unique to this process and call.
inline std::string host_temp_path(const std::string& stem) {
  static std::atomic<int> counter{0};
  return "/tmp/vt-wine-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++) + "-" + stem;
}

// The Windows path of a host path (Z: is the host's root).
inline std::wstring windows_path(const std::string& host_path) {
  std::wstring out = L"Z:";
  for (char c : host_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

inline std::optional<std::vector<uint8_t>> read_host_file(const std::string& host_path) {
  std::ifstream in(windows_path(host_path).c_str(), std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool write_host_file(const std::string& host_path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(windows_path(host_path).c_str(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline void pump_messages(std::chrono::milliseconds how_long);

// Runs `command` with the host's /bin/sh and waits for it to end (Wine gives
// no waitable handle for a host program: the command leaves its exit code in
// a file), handling this thread's window messages meanwhile. The command must
// not hold double quotes. Its exit code, or none when it could not start or
// did not end within the limit.
inline std::optional<int> run_host(const std::string& command,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const std::string rc = host_temp_path("rc");
  // The host programs get no standard streams of ours: one that stays
  // behind (xclip keeping its selection) must not hold the test's output open.
  const std::string line = "/bin/sh -c \"exec </dev/null >/dev/null 2>&1; " + command + "; echo $? > " + rc +
                           ".part; mv " + rc + ".part " + rc + "\"";
  std::wstring wide(line.begin(), line.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return std::nullopt;
  }
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
  std::optional<std::vector<uint8_t>> code;
  const bool ended = vt::testing::wait_until(
      [&] {
        pump_messages(std::chrono::milliseconds(0));
        return (code = read_host_file(rc)).has_value();
      },
      limit);
  if (!ended) return std::nullopt;
  ::DeleteFileW(windows_path(rc).c_str());
  return std::atoi(std::string(code->begin(), code->end()).c_str());
}

// Handles this thread's window messages for a while (Wine takes display
// events, such as a new keymap, from there).
inline void pump_messages(std::chrono::milliseconds how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  do {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace vt::platform::testing
#endif
