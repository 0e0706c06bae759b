// The frame's engine without drawing, on a simulated clock.
#include <gtest/gtest.h>

#include "app/frame_engine.h"

namespace vt::app {
namespace {

const Clock::time_point t0{std::chrono::seconds(900)};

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
