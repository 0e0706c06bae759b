// A save killed at any moment (SIGKILL: no handler, no unwinding) leaves the
// old or the new file, never a broken one, and the next start finds one of the
// two through the store's own load, with no temporary file left behind.
//
// For each stored file a child process saves two different contents in turn,
// as fast as it can, and is killed at a moment drawn from a seeded random range
// a few saves long; the parent then opens the folder as the program would. On
// Linux the child is a fork; on Windows it is this program again, running
// only this test, told by the environment to save (TerminateProcess kills it).
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vt/base/files.h"
#include "vt/store/desktop_store.h"
#include "vt/store/library.h"
#include "vt/store/library_file.h"
#include "vt/store/secret_store.h"
#include "vt/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace vt::store;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 500;  // computers, secrets, paired hosts: a save takes real time

fs::path keys_of(const fs::path& data) { return data.parent_path() / "keys"; }
std::unique_ptr<Protector> protector_for(const fs::path& data) {
  return std::make_unique<DpapiProtector>(keys_of(data));
}

// Writes `plain` as the program would store it: protected, under `name`.
void write_protected(const fs::path& data, const std::string& name, std::string_view plain) {
  fs::create_directories(data);
  auto sealed = protector_for(data)->protect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(vt::base::write_file_atomic(data / name, std::span<const uint8_t>(*sealed), 0600));
}

// One stored file: how a child saves content 0 or 1 over and over, and which of
// the two the program's own load finds afterwards (none: neither, or the load failed).
struct StoreCase {
  const char* name;
  int rounds;
  std::string file;  // the target's name in the data folder
  std::function<void(const fs::path& data)> prepare;  // content 0 on disk before the first round
  // Returns a saver: each call writes the next content (1, 0, 1, ...) and says whether it succeeded.
  std::function<std::function<bool()>(const fs::path& data)> saver;
  std::function<std::optional<int>(const fs::path& data)> load;
};

// ---- The computer library ---------------------------------------------------

Library library_variant(const fs::path& data, int variant) {
  Library lib;
  lib.file_path = data / kLibraryFileName;
  for (int i = 0; i < kItems - variant * 20; ++i) {
    Computer c = new_computer(variant ? "Studio \"B\" " + std::to_string(i) : "Office A " + std::to_string(i),
                              "192.168.1." + std::to_string(i % 250));
    c.id = "ID-" + std::to_string(i);
    c.last_connected = 1765600000 + i + variant;
    lib.computers.push_back(std::move(c));
  }
  lib.settings["reconnectLast"] = variant ? "1" : "0";
  return lib;
}

std::string library_json(const Library& lib) { return library_file_to_json(lib.computers, lib.settings); }

StoreCase library_case() {
  return {"library", 200, std::string(kLibraryFileName),
          [](const fs::path& data) {
            fs::create_directories(data);
            ASSERT_TRUE(save_library(library_variant(data, 0)));
          },
          [](const fs::path& data) -> std::function<bool()> {
            auto libs = std::make_shared<std::array<Library, 2>>(
                std::array<Library, 2>{library_variant(data, 0), library_variant(data, 1)});
            auto next = std::make_shared<int>(1);
            return [libs, next] {
              bool ok = save_library((*libs)[*next]).has_value();
              *next ^= 1;
              return ok;
            };
          },
          [](const fs::path& data) -> std::optional<int> {
            static const std::array<std::string, 2> expected{library_json(library_variant(data, 0)),
                                                             library_json(library_variant(data, 1))};
            auto lib = open_library(data);
            if (!lib) return std::nullopt;
            const std::string got = library_json(*lib);
            for (int v : {0, 1})
              if (got == expected[v]) return v;
            return std::nullopt;
          }};
}

// ---- The secrets ----------------------------------------------------------------

SecretMap secrets_variant(int variant) {
  SecretMap m;
  for (int i = 0; i < kItems; ++i) m["password:ID-" + std::to_string(i)] = "pw " + std::to_string(i) + " \"quoted\"";
  m["tailscale"] = variant ? std::string(3000, 'b') : std::string("{\"token\":\"a\"}");
  return m;
}

StoreCase secrets_case() {
  return {"secrets", 60, "secrets.dpapi",
          [](const fs::path& data) { write_protected(data, "secrets.dpapi", secrets_to_json(secrets_variant(0))); },
          [](const fs::path& data) -> std::function<bool()> {
            auto store = std::make_shared<SecretStore>(*open_secret_store(data, protector_for(data)));
            auto next = std::make_shared<int>(1);
            return [store, next] {
              bool ok = store->set_secret("tailscale", secrets_variant(*next).at("tailscale")).has_value();
              *next ^= 1;
              return ok;
            };
          },
          [](const fs::path& data) -> std::optional<int> {
            auto store = open_secret_store(data, protector_for(data));
            if (!store) return std::nullopt;
            for (int v : {0, 1})
              if (store->entries() == secrets_variant(v)) return v;
            return std::nullopt;
          }};
}

// ---- This PC's identity and paired hosts -------------------------------------------

Key32 key_of(int n) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(n * 7 + i);
  return k;
}
constexpr const char* kAddress = "192.168.1.20:5960";

DesktopContents desktop_contents(int variant) {
  DesktopContents c;
  c.identity = vt::crypto::clamp_secret(key_of(99));
  for (int i = 0; i < kItems; ++i) c.trusted.push_back({key_of(1000 + i), "Host " + std::to_string(i)});
  c.address = kAddress;
  c.host_key = key_of(variant);
  return c;
}

StoreCase desktop_case() {
  return {"paired hosts", 60, "store.dpapi",
          [](const fs::path& data) { write_protected(data, "store.dpapi", desktop_store_text(desktop_contents(0))); },
          [](const fs::path& data) -> std::function<bool()> {
            std::shared_ptr<DesktopStore> store = *load_desktop_store(data, protector_for(data));
            auto next = std::make_shared<int>(1);
            return [store, next] {
              bool ok = store_set_host_key(*store, kAddress, key_of(*next)).has_value();
              *next ^= 1;
              return ok;
            };
          },
          [](const fs::path& data) -> std::optional<int> {
            auto store = load_desktop_store(data, protector_for(data));
            if (!store) return std::nullopt;
            auto identity = (*store)->identity();  // read, not made: made anew it would be saved
            if (!identity || identity->secret != desktop_contents(0).identity) return std::nullopt;
            if (store_list_trusted(**store) != desktop_contents(0).trusted) return std::nullopt;
            auto key = store_host_key_for(**store, kAddress);
            for (int v : {0, 1})
              if (key == desktop_contents(v).host_key) return v;
            return std::nullopt;
          }};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_temporary_name(const std::string& name, const std::string& target) {
  return name.size() == target.size() + 17 && name.starts_with(target + ".") && name.ends_with(".tmp");
}

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class InterruptedSave : public ::testing::TestWithParam<StoreCase> {};

#ifdef _WIN32
// What the saving child is told: "<round> <ready event> <data folder>".
constexpr const wchar_t* kChildVariable = L"VT_INTERRUPTED_SAVE_CHILD";
constexpr UINT kKilled = 77;

// The child: saves a time or two, says it is ready, then saves until killed.
[[noreturn]] void run_saving_child(const StoreCase& c, const std::wstring& spec) {
  std::wistringstream in(spec);
  int round = 0;
  std::wstring event;
  in >> round >> event;
  std::wstring data;
  std::getline(in >> std::ws, data);
  auto save = c.saver(fs::path(data));
  for (int i = 0; i < 1 + round % 2; ++i)
    if (!save()) ::_exit(3);
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
  if (ready == nullptr || !::SetEvent(ready)) ::_exit(4);
  for (;;)
    if (!save()) ::_exit(3);
}

// Starts the saving child on `data`, kills it `moment` after it is ready, and
// checks that it was killed rather than ending by itself.
void save_and_kill(const fs::path& data, int round, std::chrono::microseconds moment) {
  const std::wstring event = L"Local\\vt-interrupted-save-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(round);
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, event.c_str());
  ASSERT_NE(ready, nullptr);
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::wstring command = L"\"" + self + L"\" " + std::wstring(filter.begin(), filter.end());

  // The child runs the one test whole: not a shard of it, and without
  // writing this run's results.
  const wchar_t* kRunVariables[] = {L"GTEST_TOTAL_SHARDS", L"GTEST_SHARD_INDEX", L"GTEST_OUTPUT"};
  std::vector<std::optional<std::wstring>> saved;
  for (const wchar_t* name : kRunVariables) {
    const wchar_t* v = ::_wgetenv(name);
    saved.push_back(v != nullptr ? std::optional<std::wstring>(v) : std::nullopt);
    ::SetEnvironmentVariableW(name, nullptr);
  }
  const std::wstring spec = std::to_wstring(round) + L" " + event + L" " + data.wstring();
  ::SetEnvironmentVariableW(kChildVariable, spec.c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION child{};
  const bool started = ::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &child) != 0;
  ::SetEnvironmentVariableW(kChildVariable, nullptr);
  for (std::size_t i = 0; i < saved.size(); ++i)
    ::SetEnvironmentVariableW(kRunVariables[i], saved[i] ? saved[i]->c_str() : nullptr);
  ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(ready);
    FAIL() << "the saving process did not start: error " << ::GetLastError();
  }
  ::CloseHandle(child.hThread);
  // A failed check below must not leave the child saving.
  struct Reaper {
    HANDLE process, ready;
    ~Reaper() {
      ::TerminateProcess(process, kKilled);
      ::WaitForSingleObject(process, INFINITE);
      ::CloseHandle(process);
      ::CloseHandle(ready);
    }
  } reaper{child.hProcess, ready};
  const HANDLE waits[] = {ready, child.hProcess};
  ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, 60'000), WAIT_OBJECT_0) << "the saving process did not start";
  std::this_thread::sleep_for(moment);
  ASSERT_TRUE(::TerminateProcess(child.hProcess, kKilled) || ::WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0);
  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.hProcess, &code));
  ASSERT_EQ(code, kKilled) << "the saving process ended by itself";
}
#endif

TEST_P(InterruptedSave, LeavesTheOldOrTheNewFileAndNoLeftovers) {
  const StoreCase& c = GetParam();
#ifdef _WIN32
  if (const wchar_t* spec = ::_wgetenv(kChildVariable)) run_saving_child(c, spec);
#endif
  // In memory when the machine has such a folder: the test is about the
  // process dying, which the file system does not change, and a shared disk's
  // flushes would otherwise be most of its time.
  std::error_code ec;
  const bool shm = fs::is_directory("/dev/shm", ec);
  vt::testing::TempDir dir("vt-killsave", shm ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path data = dir.path() / "data";
  c.prepare(data);
  if (HasFatalFailure()) return;
  // A leftover of an earlier crash, with a broken content: the next start removes it.
  ASSERT_TRUE(vt::base::write_file_atomic(data / (c.file + ".0123456789ab.tmp"), std::string_view("{\"comp")));
  ASSERT_EQ(c.load(data), 0);
  ASSERT_EQ(names_in(data), std::vector<std::string>{c.file});

  // How long one save takes here, measured in a folder of its own.
  Clock::duration per_save{};
  {
    const fs::path scratch = dir.path() / "scratch";
    c.prepare(scratch);
    if (HasFatalFailure()) return;
    auto save = c.saver(scratch);
    constexpr int kTimed = 10;
    auto start = Clock::now();
    for (int i = 0; i < kTimed; ++i) ASSERT_TRUE(save());
    per_save = (Clock::now() - start) / kTimed;
    fs::remove_all(scratch);
  }

  const unsigned seed = 20261215u;
  std::mt19937 random(seed);
  // From the first instant of a save to two saves later: every step of a save is hit.
  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(2 * per_save).count());
  int found[2] = {0, 0};
  int rounds_with_leftover = 0;
#ifdef _WIN32
  // A process start costs far more here (under Wine above all): fewer rounds.
  const int rounds = std::max(c.rounds / 4, 15);
#else
  const int rounds = c.rounds;
#endif
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << c.name << ", round " << round << " of seed " << seed);
#ifdef _WIN32
    save_and_kill(data, round, std::chrono::microseconds(moment(random)));
    if (HasFatalFailure()) return;
#else
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto save = c.saver(data);  // made here: the child only saves
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      // A save or two before the count starts: the pages the child shares with
      // the parent are its own by then, and its saves take their usual time;
      // the file holds either content when the count starts.
      for (int i = 0; i < 1 + round % 2; ++i)
        if (!save()) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;)
        if (!save()) ::_exit(3);  // a failed save is a failure of its own, reported below
    }
    ::close(ready[1]);
    // A failed check below must not leave the child saving.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reaper{child};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the saving process did not start";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself with " << WEXITSTATUS(status);
#endif

    // Only the file and the temporary file of a save cut short may be there.
    bool leftover = false;
    for (const auto& name : names_in(data)) {
      if (name == c.file) continue;
      ASSERT_TRUE(is_temporary_name(name, c.file)) << "unexpected file " << name;
      leftover = true;
    }
    rounds_with_leftover += leftover;
    auto variant = c.load(data);
    ASSERT_TRUE(variant) << "the file holds neither content";
    ++found[*variant];
    // Opening cleared the leftovers and set nothing aside.
    ASSERT_EQ(names_in(data), std::vector<std::string>{c.file});
  }
  RecordProperty("old_or_new", ::testing::PrintToString(std::vector<int>{found[0], found[1]}));
  RecordProperty("rounds_with_leftover", rounds_with_leftover);
  std::cout << c.name << ": a save of " << std::chrono::duration_cast<std::chrono::microseconds>(per_save).count()
            << " us; content 0/1 found " << found[0] << "/" << found[1] << " times; a leftover in "
            << rounds_with_leftover << " rounds\n";
}

INSTANTIATE_TEST_SUITE_P(Stores, InterruptedSave, ::testing::Values(library_case(), secrets_case(), desktop_case()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
