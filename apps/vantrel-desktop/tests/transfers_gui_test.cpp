// File transfers in the host session window against the Selka test host:
// dropped files reach the host bit-exact, a transfer can be cancelled, a file
// from the host lands in the download folder, "Show in Folder" and a file
// that can't be read.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "selka_host_process.h"
#include "support/peers.h"
#include "views/transfers_panel.h"
#include "vt/base/files.h"
#include "vt/crypto/primitives.h"
#include "vt/gui_testing/frame_driver.h"
#include "vt/gui_testing/pixels.h"
#include "vt/gui_testing/xvfb.h"
#include "vt/testing/temp_dir.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;
using gui_testing::AppDriver;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME (and so the download folder) in a folder of the test's own.
class TestHome {
 public:
  TestHome() {
    (void)gui_testing::private_home();  // the harness's own, set once per process
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) old_config_ = x;
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / ".config").c_str(), 1);
  }
  ~TestHome() {
    ::setenv("HOME", old_.c_str(), 1);
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path downloads() const { return dir_.path() / "Downloads"; }

 private:
  vt::testing::TempDir dir_{"vt-transfers-home"};
  std::string old_;
  std::optional<std::string> old_config_;
};

std::string sha256_hex(const fs::path& p) {
  const auto bytes = base::read_file(p);
  if (!bytes) return "unreadable";
  const auto digest = crypto::sha256({std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())});
  std::string hex;
  for (const uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

void write_random(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> words(size / 8);
  for (auto& w : words) w = gen();
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                           static_cast<std::streamsize>(words.size() * 8));
}

Options connect_to(const SelkaHostProcess& host) {
  Options o;
  o.connect = host.endpoint();
  o.ephemeral = true;
  o.four20 = true;
  return o;
}

// Frames until `done`; the user allows the pairing code on the way (the
// pairing panel's own tests click it).
bool frames_until(AppDriver& d, std::chrono::seconds limit, const std::function<bool()>& done) {
  return gui_testing::frames_until(d, limit, [&] {
    if (auto* h = d.app().sessions->host(); h != nullptr && h->pairing_code && !h->pairing_answered && h->handle()) {
      h->handle()->send_pairing_answer(true);
      h->pairing_answered = true;
    }
    return done();
  });
}

HostSessionWindow& streaming_window(AppDriver& d) {
  EXPECT_TRUE(frames_until(d, 60s, [&] {
    auto* w = d.app().sessions->host();
    return w != nullptr && (w->stream_info || w->closed_text);
  }));
  HostSessionWindow* w = d.app().sessions->host();
  EXPECT_TRUE(w != nullptr && w->stream_info) << (w == nullptr ? "no host session"
                                                                : fmt::format("closed: {} pairing: {} reached: {}",
                                                                              w->closed_text.value_or("-"),
                                                                              w->pairing_code.value_or("-"),
                                                                              w->reached_address.value_or("-")));
  return *w;
}

TEST(TransfersGui, DroppedFilesArriveWholeAndAFolderIsRefused) {
  TestHome home;
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  const fs::path small = home.path() / "notes.txt";
  const fs::path big = home.path() / "photo.raw";
  std::ofstream(small) << "twenty bytes of text";
  write_random(big, 5 * 1024 * 1024, 7);
  fs::create_directories(home.path() / "Album");

  AppDriver d(connect_to(host));
  HostSessionWindow& w = streaming_window(d);
  // Every row seen as sent, in every frame from the drop on: a finished row
  // leaves the list 8 s later, and under load the small file may finish long
  // before the big one.
  std::set<std::string> sent;
  bool sent_shown = false;  // a sent row's "Sent" on screen
  auto note_sent = [&] {
    for (const TransferRow& r : w.transfers) {
      if (!std::holds_alternative<TransferState::Done>(r.state.value)) continue;
      sent.insert(r.name);
      sent_shown = sent_shown || d.shows("Sent");
    }
  };
  d.drop_file(small);
  d.drop_file(big);
  d.drop_file(home.path() / "Album");
  d.drop_file(home.path() / "gone.txt");
  // the folder is named in the banner (shown for a few seconds only)
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    note_sent();
    return w.banner.has_value();
  }));
  EXPECT_EQ(w.banner->text, "Folders can't be sent: Album");
  // The missing file fails at once with its own reason, not as a file too
  // large (checked now: a finished row goes from the list 8 s later).
  const auto failed = std::ranges::find(w.transfers, "gone.txt", &TransferRow::name);
  ASSERT_NE(failed, w.transfers.end());
  const std::string why = std::get<TransferState::Failed>(failed->state.value).text;
  EXPECT_TRUE(why.starts_with("Couldn't be read: ")) << why;
  d.frame();
  EXPECT_TRUE(d.shows(why));
  // 5 MiB through two ASan programs on a busy machine: a generous limit, ended by the arrival.
  ASSERT_TRUE(frames_until(d, 180s, [&] {
    note_sent();
    return host.lines_with("file-sha256 ").size() >= 2;
  }));
  auto hashes = host.lines_with("file-sha256 ");
  std::ranges::sort(hashes, {}, [](const std::string& l) { return l.find(" photo.raw ") != std::string::npos; });
  EXPECT_TRUE(hashes[0].ends_with(" notes.txt " + sha256_hex(small))) << hashes[0];
  EXPECT_TRUE(hashes[1].ends_with(" photo.raw " + sha256_hex(big))) << hashes[1];

  // both rows end as sent
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    note_sent();
    return sent == std::set<std::string>{"notes.txt", "photo.raw"};
  }));
  EXPECT_TRUE(sent_shown);
}

// A host whose details say it takes no files (the feature bits sent, the
// file bit clear) is sent nothing: a drop only says so in the banner, and
// the rows listed stay as they were.
TEST(TransfersGui, ADropOnAHostThatTakesNoFilesSendsNothing) {
  TestHome home;
  const fs::path outgoing = home.path() / "host-side" / "report.pdf";
  fs::create_directories(outgoing.parent_path());
  write_random(outgoing, 4096, 5);
  const fs::path small = home.path() / "notes.txt";
  std::ofstream(small) << "twenty bytes of text";
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired", "--features",
                         "0", "--send-file", outgoing.string()});
  ASSERT_TRUE(host.running());
  AppDriver d(connect_to(host));
  HostSessionWindow& w = streaming_window(d);
  // The host's details arrived, and its own file is listed as received.
  ASSERT_TRUE(frames_until(d, 60s, [&] { return host_refuses_files(w) && d.shows("Received in Downloads"); }));
  const auto rows = [&] {
    std::vector<std::tuple<std::string, bool, std::optional<uint32_t>, size_t, Clock::time_point>> out;
    for (const TransferRow& r : w.transfers) out.emplace_back(r.name, r.incoming, r.id, r.state.value.index(), r.changed);
    return out;
  };
  const auto before = rows();
  ASSERT_EQ(before.size(), 1u);

  // The banner shows in the frame that takes the drop (a stream that starts
  // anew, as a loaded machine's may, takes it away later).
  d.drop_file(small);
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.shows("This computer doesn't accept files."); }))
      << (w.banner ? w.banner->text : "no banner");
  EXPECT_EQ(rows(), before);
  // What a wrong send would have delivered has had time to arrive (the
  // received row stays listed 8 s).
  gui_testing::frames_until(d, 2s, [] { return false; });
  EXPECT_TRUE(host.lines_with("file").empty()) << host.lines_with("file").front();
  EXPECT_EQ(rows(), before);
}

TEST(TransfersGui, CancelStopsATransferOnBothSides) {
  TestHome home;
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  const fs::path big = home.path() / "huge.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 512ull * 1024 * 1024);  // sparse: quick to make, long to send

  AppDriver d(connect_to(host));
  HostSessionWindow& w = streaming_window(d);
  // Zoomed in, the picture lies under the panel too: a click on the panel
  // must stay the panel's.
  set_view_zoom(w.view_transform, ViewRect{0, 44, 1280, 800}, 320, 240, 640, 422, 2.0f);
  d.drop_file(big);
  // the row gets its id with the first progress: then its ✕ cancels it
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.shows("\xE2\x9C\x95"); }));
  d.frame(2);
  ASSERT_TRUE(d.click("\xE2\x9C\x95"));
  ASSERT_TRUE(frames_until(d, 60s, [&] {
    return !w.transfers.empty() && std::holds_alternative<TransferState::Failed>(w.transfers[0].state.value);
  }));
  EXPECT_EQ(std::get<TransferState::Failed>(w.transfers[0].state.value).text, "Canceled");
  EXPECT_TRUE(host.wait_for_line("transfer-failed ", 60s).has_value());
  EXPECT_TRUE(host.lines_with("file-sha256 ").empty());
  // Nothing of the click reached the host's pointer (a later input event
  // would be logged after the ones before it).
  std::string sent = fmt::format("{}", fmt::join(host.lines_with("event "), " | "));
  EXPECT_EQ(sent.find(" pointer "), std::string::npos) << sent;
}

// An XDND drag source on this display that holds `file` over the middle of
// the window until `leave` exists, then leaves without dropping.
void hover_over_window(AppDriver& d, const fs::path& file, const fs::path& leave) {
  const auto id = rfb::test::run({"xdotool", "search", "--onlyvisible", "--name", "Vantrel"});
  ASSERT_TRUE(id && !id->empty());
  int x = 0, y = 0;
  SDL_GetWindowPosition(d.shell().window(), &x, &y);
  const std::string drag =
      fmt::format("python3 {}/testing/gui/xdnd_drop.py \"$DISPLAY\" {} {} {} '{}' --hover-until '{}' --timeout 60 &",
                  VT_SOURCE_DIR, id->substr(0, id->find('\n')), x + 640, y + 400, file.string(), leave.string());
  ASSERT_EQ(std::system(drag.c_str()), 0);  // NOLINT(cert-env33-c): a fixed command of the test
}

// Files dragged over the window by an XDND drag source on this display show
// the drop overlay with the computer's name until the drag leaves; for a
// host that takes no files the overlay says so before anything is dropped.
TEST(TransfersGui, ADragOverTheWindowShowsWhereTheFilesWouldGo) {
  TestHome home;
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  const fs::path file = home.path() / "notes.txt";
  std::ofstream(file) << "notes";
  const fs::path leave = home.path() / "leave";
  AppDriver d(connect_to(host));
  HostSessionWindow& w = streaming_window(d);
  ASSERT_NO_FATAL_FAILURE(hover_over_window(d, file, leave));
  const std::string title = tr_fill(Language::English, UiText::DropToSend, {w.address_text});
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.shows(title); }));
  EXPECT_TRUE(d.shows(tr(Language::English, UiText::DragFilesHelp)));
  // A host whose details say it takes no files.
  w.host_details = client::SessionEvent::HostInfo{};
  w.host_details->options = proto::HostDetailsOptions{std::nullopt, uint16_t{0}};
  d.frame();
  EXPECT_TRUE(d.shows(tr(Language::English, UiText::FilesNotAccepted)));
  EXPECT_FALSE(d.shows(tr(Language::English, UiText::DragFilesHelp)));
  std::ofstream(leave).close();
  ASSERT_TRUE(frames_until(d, 60s, [&] { return !d.shows(title); }));
  EXPECT_TRUE(w.transfers.empty());  // nothing was dropped
}

// Pixels of a widget's rectangle drawn near full white: text at full
// strength (under the drop overlay's dimming none comes near).
int bright_pixels(const RgbaPicture& pic, const ui::RecordedWidget& widget) {
  return gui_testing::count_near(pic, widget.min, widget.max, gui_testing::Rgb{235, 235, 235}, 20);
}

// The drop overlay lies under the panels that come after it: during a drag
// the transfers panel and the banner are drawn at full strength over the
// dimmed picture. Both are up before the first drag, so the overlay's area
// is made after theirs and still lies under them.
TEST(TransfersGui, TheTransfersAndTheBannerLieAboveTheDropOverlay) {
  TestHome home;
  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired"});
  ASSERT_TRUE(host.running());
  const fs::path file = home.path() / "notes.txt";
  std::ofstream(file) << "notes";
  const fs::path leave = home.path() / "leave";
  AppDriver d(connect_to(host));
  HostSessionWindow& w = streaming_window(d);
  ASSERT_TRUE(frames_until(d, 60s, [&] { return w.runner && w.runner->shared()->latest_frame() != nullptr; }));
  // A row waiting for its number stays listed; the banner is set again
  // before each picture (it shows for 6 s, and a stream that starts anew,
  // as a loaded machine's may, takes it away: then it is set once more).
  push_transfer_row(w.transfers, "report.pdf", Clock::now());
  const std::string row = "\xE2\x86\x91 report.pdf";
  const std::string banner = "A message over the drag";
  const auto picture = [&] {
    RgbaPicture pic;
    for (int i = 0; i < 20; ++i) {
      w.banner = Banner{banner, Clock::now()};
      d.frame(2);  // the panels take their sizes
      pic = d.read_back();
      if (d.shows(banner)) break;
    }
    return pic;
  };
  // A point of the picture clear of every text: (400, 250) lies in the
  // 320 x 240 picture fitted to the 1280 x 756 area.
  constexpr int kX = 400, kY = 250;
  const RgbaPicture plain = picture();
  const gui_testing::Rgb lit = gui_testing::pixel_at(plain, kX, kY);
  ASSERT_GT(lit.r + lit.g + lit.b, 90) << "the picture is dark where the test looks";
  ASSERT_TRUE(d.shows(row) && d.shows(banner)) << fmt::format("{}", fmt::join(d.seen().texts(), " | "));
  ASSERT_GT(bright_pixels(plain, *d.find(row)), 0);  // the measure, without a drag
  ASSERT_GT(bright_pixels(plain, *d.find(banner)), 0);

  ASSERT_NO_FATAL_FAILURE(hover_over_window(d, file, leave));
  const std::string title = tr_fill(Language::English, UiText::DropToSend, {w.address_text});
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.shows(title); }));
  const RgbaPicture dragged = picture();
  std::ofstream(leave).close();
  ASSERT_TRUE(d.shows(title) && d.shows(row) && d.shows(banner));
  // The overlay is drawn: the picture dimmed, its title at full strength.
  const gui_testing::Rgb dim = gui_testing::pixel_at(dragged, kX, kY);
  EXPECT_LT(dim.r + dim.g + dim.b, (lit.r + lit.g + lit.b) / 2);
  EXPECT_GT(bright_pixels(dragged, *d.find(title)), 0);
  // The transfers row and the banner over it, undimmed.
  EXPECT_GT(bright_pixels(dragged, *d.find(row)), 0);
  EXPECT_GT(bright_pixels(dragged, *d.find(banner)), 0);
}

TEST(TransfersGui, AFileFromTheHostLandsInDownloadsUnderAFreeName) {
  TestHome home;
  const fs::path outgoing = home.path() / "host-side" / "report.pdf";
  fs::create_directories(outgoing.parent_path());
  write_random(outgoing, 300 * 1024, 3);
  fs::create_directories(home.downloads());
  std::ofstream(home.downloads() / "report.pdf") << "an older file of the same name";
  // "Show in Folder" without a file manager on a bus falls back to xdg-open
  const fs::path record = home.path() / "opened";
  fs::create_directories(home.path() / "bin");
  std::ofstream(home.path() / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  fs::permissions(home.path() / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((home.path() / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);

  SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--size", "320x240", "--unpaired", "--send-file",
                         outgoing.string()});
  ASSERT_TRUE(host.running());
  AppDriver d(connect_to(host));
  HostSessionWindow& w = streaming_window(d);
  ASSERT_TRUE(frames_until(d, 60s, [&] { return d.shows("Show in Folder"); }));
  const auto& done = std::get<TransferState::Done>(w.transfers.at(0).state.value);
  ASSERT_TRUE(done.path);
  EXPECT_EQ(done.path->parent_path(), home.downloads());
  EXPECT_NE(done.path->filename(), "report.pdf");
  EXPECT_EQ(sha256_hex(*done.path), sha256_hex(outgoing));
  EXPECT_EQ(base::read_file(home.downloads() / "report.pdf")->size(), 30u);
  EXPECT_TRUE(d.shows("Received in Downloads"));

  d.frame(2);  // the panel has its final height
  ASSERT_TRUE(d.click("Show in Folder"));
  ASSERT_TRUE(frames_until(d, 60s, [&] { return fs::exists(record) && fs::file_size(record) > 0; }))
      << (w.banner ? w.banner->text : "no banner");
  std::ifstream in(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), home.downloads().string());
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace vt::app
