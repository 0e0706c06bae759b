// The frame's engine without drawing, on a simulated clock.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>

#include "app/frame_engine.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

const Clock::time_point t0{std::chrono::seconds(900)};

#ifdef _WIN32
// Whether the file named `name` in `dir` was put in place again since the last
// call: every save renames a new file over the old one, and the new file has
// an identity (volume and file index) of its own. A second save before the
// call still reads as one; the exact count is checked on Linux.
class FileWrites {
 public:
  FileWrites(const std::filesystem::path& dir, std::string name) : path_(dir / name), last_(identity()) {}

  int take() {
    const auto now = identity();
    const int n = now != last_ ? 1 : 0;
    last_ = now;
    return n;
  }

 private:
  std::optional<std::pair<DWORD, uint64_t>> identity() const {
    HANDLE h = ::CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  }

  std::filesystem::path path_;
  std::optional<std::pair<DWORD, uint64_t>> last_;
};
#else
// Counts how often a file named `name` was put in place in `dir` by a rename,
// the last step of every save. The creations of the saves' temporary files
// are watched too: the kernel folds an event into an unread one just like it,
// and they stand between the renames.
class FileWrites {
 public:
  FileWrites(const std::filesystem::path& dir, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~FileWrites() { ::close(fd_); }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  // The writes since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && name_ == e->name) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
  std::string name_;
};
#endif

TEST(FrameEngine, RefreshRunsOnlyWhenTheGenerationMoves) {
  LibraryView view;
  store::Computer c = store::new_computer("Studio", "studio.local");
  store::set_host_key(c, store::HostKey{3});
  view.library.computers.push_back(c);
  store::BrowsedService svc;
  svc.name = "Studio Host";
  svc.addresses = {*store::parse_ip_address("198.51.100.7")};
  svc.port = 5960;
  store::directory_insert(*view.discovery.shared().directory.lock(), false, svc);
  ProbeBook probes;
  int launched = 0;
  const ProbeLauncher count = [&](ProbeJob) { ++launched; };

  EXPECT_FALSE(frame_refresh(view, probes, nullptr, t0, count));  // generation 0: nothing to do
  view.discovery.shared().generation.store(1);
  EXPECT_TRUE(frame_refresh(view, probes, nullptr, t0, count));
  EXPECT_EQ(view.seen_discovery_generation, 1U);
  EXPECT_EQ(launched, 0);  // no identity store: no probes
  EXPECT_FALSE(frame_refresh(view, probes, nullptr, t0, count));

  // Results are applied every frame, moved or not.
  probes.results->lock()->push_back({c.id, "Studio Host", net::SocketAddress::v4({192, 168, 4, 4}, 5960)});
  frame_refresh(view, probes, nullptr, t0, count);
  EXPECT_EQ(view.library.computers[0].local_address, "192.168.4.4");
}

// What discovery teaches about saved computers in one frame (the refresh of
// the computers discovery names, the probe results of those saved by
// address) is written in one save holding every change; a failed save keeps
// the changes in memory, is shown, and the next save writes them all.
TEST(FrameEngine, ARefreshSavesAllItsChangesInOneWrite) {
  vt::testing::TempDir dir("vt-frame-engine");
  LibraryView view;
  auto opened = store::open_library(dir.path());
  ASSERT_TRUE(opened);
  view.library = std::move(*opened);
  store::Directory directory;
  std::vector<std::string> by_name, by_address;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "Host " + std::to_string(i);
    store::Computer c = store::new_computer(name, "");
    c.bonjour_name = name;
    by_name.push_back(c.id);
    view.library.computers.push_back(c);
    store::BrowsedService svc;
    svc.name = name;
    svc.addresses = {*store::parse_ip_address("192.168.1." + std::to_string(10 + i))};
    svc.port = 5960;
    store::directory_insert(directory, false, svc);
  }
  for (int i = 0; i < 2; ++i) {
    store::Computer c = store::new_computer("Saved " + std::to_string(i), "10.9.0." + std::to_string(i + 1));
    by_address.push_back(c.id);
    view.library.computers.push_back(c);
  }
  ASSERT_TRUE(store::save_library(view.library));
  view.discovery = DiscoveryFeed(discovery::Discovery::prepared(directory));
  ProbeBook probes;
  const ProbeLauncher none = [](ProbeJob) {};
  const auto probed = [&](std::size_t i, uint8_t last) {
    probes.results->lock()->push_back(
        {by_address[i], "Service " + std::to_string(i), net::SocketAddress::v4({192, 168, 4, last}, 5960)});
  };
  FileWrites writes(dir.path(), std::string(store::kLibraryFileName));

  probed(0, 40);
  probed(1, 41);
  EXPECT_TRUE(frame_refresh(view, probes, nullptr, t0, none));
  EXPECT_EQ(writes.take(), 1);
  const auto on_disk = [&](const std::string& id) {
    auto lib = store::open_library(dir.path());
    EXPECT_TRUE(lib);
    auto it = std::ranges::find(lib->computers, id, &store::Computer::id);
    return it == lib->computers.end() ? store::Computer{} : *it;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(on_disk(by_name[i]).local_address, "192.168.1." + std::to_string(10 + i));
    EXPECT_EQ(on_disk(by_name[i]).has_realtime_host, true);
  }
  EXPECT_EQ(on_disk(by_address[0]).local_address, "192.168.4.40");
  EXPECT_EQ(on_disk(by_address[1]).selka_service_name, "Service 1");
  EXPECT_FALSE(frame_refresh(view, probes, nullptr, t0, none));
  EXPECT_EQ(writes.take(), 0);  // nothing new: nothing written

  // The file cannot be written: the change stays, and the failure is shown.
  const std::filesystem::path path = *view.library.file_path;
  { std::ofstream(dir.path() / "a-file") << "x"; }
  view.library.file_path = dir.path() / "a-file" / "computers.json";
  probed(0, 50);
  store::directory_insert(*view.discovery.shared().directory.lock(), false, [] {
    store::BrowsedService svc;
    svc.name = "Host 2";
    svc.addresses = {*store::parse_ip_address("192.168.1.99")};
    return svc;
  }());
  view.discovery.shared().changed();
  EXPECT_TRUE(frame_refresh(view, probes, nullptr, t0, none));
  EXPECT_EQ(writes.take(), 0);
  EXPECT_TRUE(view.last_error);
  EXPECT_TRUE(store::take_failed_save(view.library));
  view.library.file_path = path;
  probed(1, 51);
  frame_refresh(view, probes, nullptr, t0, none);
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(on_disk(by_address[0]).local_address, "192.168.4.50");
  EXPECT_EQ(on_disk(by_address[1]).local_address, "192.168.4.51");
  EXPECT_EQ(on_disk(by_name[2]).local_address, "192.168.1.99");
}

TEST(FrameEngine, AddressWatchAndNetworkNotice) {
  std::vector<std::string> now_addresses = {"10.0.0.2"};
  AddressWatch watch{{"10.0.0.2"}, t0, [&] { return now_addresses; }};
  HostSessionWindow w;
  int polls = 0;
  const auto poll = [&](HostSessionWindow&) { ++polls; };
  now_addresses = {"10.0.0.3"};
  host_timers(w, watch, t0 + std::chrono::seconds(1), poll);
  EXPECT_EQ(watch.addresses, std::vector<std::string>{"10.0.0.2"});  // not yet 2 s
  EXPECT_TRUE(watch.check(t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(watch.check(t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(watch.check(t0 - std::chrono::seconds(30)));  // the clock went back: no time passed

  w.last_clipboard_poll = t0;
  host_timers(w, watch, t0 + std::chrono::seconds(5), poll);
  EXPECT_EQ(polls, 0);  // no stream yet
  w.stream_info = client::SessionEvent::StreamStarted{};
  host_timers(w, watch, t0 + std::chrono::seconds(5), poll);
  host_timers(w, watch, t0 + std::chrono::seconds(5) + std::chrono::milliseconds(100), poll);
  EXPECT_EQ(polls, 1);
  w.closed_text = "over";
  host_timers(w, watch, t0 + std::chrono::seconds(9), poll);
  EXPECT_EQ(polls, 1);
}

}  // namespace
}  // namespace vt::app
