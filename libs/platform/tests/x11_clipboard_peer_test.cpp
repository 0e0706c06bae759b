// The X11 clipboard against real X clients: an Xvfb of its own for this test
// program, xclip as the other program, and two tiny selection owners of our
// own (a password manager's copy, an owner that never answers).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "vt/platform/clipboard_sync.h"
#include "vt/platform/x11_clipboard.h"
#include "vt/testing/temp_dir.h"

// The process environment, passed to every spawned program so that Xvfb and xclip see the DISPLAY
// that XServer::SetUp sets.
extern char** environ;

using namespace vt::platform;
using namespace std::chrono_literals;
using vt::png::RgbaPicture;

namespace {

// Owns one spawned process. A move hands the pid over and leaves -1 in the source, so only one
// Child ever signals or reaps it. stop() sends SIGTERM and waits for the exit so no zombie is
// left. A pid of -1 (never started or already stopped) makes stop() do nothing.
struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    // The process this Child held before is stopped first, so taking another pid never leaves one
    // running without an owner.
    stop();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Child() { stop(); }
};

// Starts args[0], looked up on PATH, with args as argv and the inherited environment; optional
// file actions are passed through. When the spawn fails, the returned Child holds pid -1, which
// callers check.
Child spawn(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  // posix_spawnp takes char* const[], hence the cast. args outlives the call, so the pointers stay
  // valid.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv must end with a null pointer.
  argv.push_back(nullptr);
  Child c;
  // pid is only meaningful when the call returns 0, so any failure resets it to -1.
  if (::posix_spawnp(&c.pid, argv[0], actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
  return c;
}

// Calls done every 10 ms until it returns true, and returns false once limit has passed. done is
// checked before the clock, so a condition that already holds returns true even with a limit of 0.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that can't be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  // Creates or truncates the file. Write errors are not reported.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A w×h picture of random bytes from a seeded generator, so a seed gives the same picture on every
// run. Alpha is random too, and the noise barely compresses, which the large-transfer test relies
// on.
RgbaPicture noise_picture(uint64_t w, uint64_t h, uint32_t seed) {
  RgbaPicture p{std::vector<uint8_t>(w * h * 4), w, h};
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    uint32_t v = rng();
    // Each 32-bit draw fills one whole pixel, all four channels.
    std::memcpy(&p.pixels[i], &v, 4);
  }
  return p;
}

// One Xvfb for the whole program; it picks its own free display. It never
// resets when its last client leaves (a desktop's X server always has
// clients): a connection made during a reset can be refused.
class XServer : public ::testing::Environment {
 public:
  // ":" followed by the number that Xvfb reported, set once in SetUp.
  static inline std::string display;
  void SetUp() override {
    // Xvfb writes the display number it chose, ended by a newline, to the write end named after
    // -displayfd.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // -nolisten tcp keeps the server to local connections. The 64x64 screen only provides a root
    // window for windows and selections. The parent then closes its copy of the write end, so a
    // read sees end of file if Xvfb exits without writing.
    server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0",
                     "64x64x24"});
    ::close(fds[1]);
    ASSERT_GT(server_.pid, 0) << "Xvfb could not be started";
    std::string number;
    // Reads one byte at a time up to the newline and waits at most 30 s for each byte. A timeout,
    // an error or end of file stops the loop with whatever digits came so far.
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // An empty number means Xvfb wrote nothing in time.
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    // DISPLAY is then set in this process, so XOpenDisplay(nullptr) in TinyOwner and every xclip
    // spawned afterwards reach this server.
    display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  // Ends Xvfb after the last test.
  void TearDown() override { server_.stop(); }

 private:
  Child server_;
};

// Registered during static initialisation, so gtest runs SetUp before the first test and TearDown
// after the last. gtest takes ownership of the environment object.
[[maybe_unused]] auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServer);

// Runs xclip to print a target of the clipboard into a file; its bytes.
std::optional<std::vector<uint8_t>> xclip_out(const std::string& dir, const std::string& target) {
  // Every call overwrites the same out file, so a result must be read before the next call.
  std::string file = dir + "/out";
  // Goes through the shell for the redirect. timeout ends xclip after 60 s if the owner never
  // answers. target sits between single quotes. A nonzero exit, from a refused target or from the
  // timeout, gives nullopt.
  std::string command = "timeout 60 xclip -selection clipboard -o -t '" + target + "' > " + file + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return read_file(file);
}

// The bytes as a std::string, byte for byte, for substring searches.
std::string as_text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

class X11ClipboardTest : public ::testing::Test {
 protected:
  // A fresh temporary folder for each test, holding xclip's input and output files.
  vt::testing::TempDir dir{"vt-clip"};
  std::unique_ptr<X11Clipboard> clip;
  // Each xclip started by xclip_in runs with -quiet in the foreground and stays the clipboard
  // owner until the fixture is destroyed, when its Child stops it.
  std::vector<std::unique_ptr<Child>> owners;

  void SetUp() override {
    X11ClipboardOptions options;
    options.answer_timeout = 10s;  // a loaded machine; the never-answering owner has its own
    // Allows for the 40 MB transfers of LargeDataGoesThroughIncrBothWays.
    options.read_timeout = 120s;
    auto opened = X11Clipboard::open(options);
    ASSERT_TRUE(opened) << opened.error();
    clip = std::move(*opened);
  }

  // xclip owns the clipboard with the file's bytes under `target`.
  void xclip_in(std::span<const uint8_t> bytes, const std::string& target) {
    // A new file name for each owner (in0, in1, ...), so a running xclip's file is never
    // overwritten by the next one.
    std::string file = dir.path().string() + "/in" + std::to_string(owners.size());
    write_file(file, bytes);
    // The clipboard's sequence number before xclip starts. It changes once xclip has taken
    // ownership, which tells the wait below that the new content is in place.
    auto before = clip->sequence_number();
    owners.push_back(std::make_unique<Child>(
        spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file})));
    // Up to 120 s, since starting xclip and the change of owner can be slow on a loaded machine.
    ASSERT_TRUE(eventually([&] { return clip->sequence_number() != before; }, 120s)) << "xclip never took the clipboard";
  }
  // Text goes in as UTF8_STRING unless another target is given.
  void xclip_in(std::string_view text, const std::string& target = "UTF8_STRING") {
    xclip_in(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), target);
  }
  std::string out_dir() const { return dir.path().string(); }
  // The clipboard again, waiting at most `answer` for an owner's answer.
  void reopen(std::chrono::milliseconds answer) {
    // The old clipboard is released before the new one is opened.
    clip.reset();
    X11ClipboardOptions options;
    // Only answer_timeout is set, so read_timeout keeps its default here, unlike in SetUp.
    options.answer_timeout = answer;
    auto opened = X11Clipboard::open(options);
    ASSERT_TRUE(opened) << opened.error();
    clip = std::move(*opened);
  }
};

// Each xclip_in waits until the clipboard has seen the new owner, so each read_content meets the
// newest offer.
TEST_F(X11ClipboardTest, ReadsTextPngAndBmpThatXclipOffers) {
  xclip_in(std::string_view("grüße ✓"));
  EXPECT_EQ(clip->read_content(), ClipboardContent::text("grüße ✓"));

  const RgbaPicture picture = noise_picture(5, 3, 1);
  auto png = rgba_to_png(picture);
  ASSERT_TRUE(png);
  xclip_in(*png, "image/png");
  EXPECT_EQ(clip->read_content(), ClipboardContent::image(*png));

  // A bitmap becomes a PNG of the same picture (24-bit: opaque).
  RgbaPicture opaque = picture;
  // Sets every alpha byte (offset 3 of each pixel) to 255. A 24-bit bitmap keeps no alpha, so the
  // picture read back is opaque.
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  // rgba_to_dib and then dib_to_bmp_file build the bitmap file that xclip offers as image/bmp.
  xclip_in(dib_to_bmp_file(rgba_to_dib(opaque)), "image/bmp");
  auto read = clip->read_content();
  ASSERT_TRUE(read.as_image());
  // Decoded pixels are compared, not PNG bytes, since the PNG made from the bitmap need not match
  // any encoding made here.
  EXPECT_EQ(vt::png::decode_png_rgba(*read.as_image()), opaque);

  // STRING is Latin-1.
  xclip_in(std::string_view("caf\xE9"), "STRING");
  // The Latin-1 byte of STRING comes back converted to UTF-8 text.
  EXPECT_EQ(clip->read_content(), ClipboardContent::text("café"));
}

// While we own the clipboard, xclip reads every target through our answers. The targets offered
// depend on whether the content is text or an image, and losing ownership to xclip ends them.
TEST_F(X11ClipboardTest, XclipReadsBackWhatWeOwnUntilItTakesTheClipboard) {
  ASSERT_EQ(clip->write_content(ClipboardContent::text("grüße ✓")), std::nullopt);
  EXPECT_TRUE(clip->owns_selection());
  // The TARGETS output is searched as text for each expected name.
  auto targets = xclip_out(out_dir(), "TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "STRING"}) {
    EXPECT_NE(as_text(*targets).find(t), std::string::npos) << t;
  }
  EXPECT_EQ(xclip_out(out_dir(), "UTF8_STRING"), (std::vector<uint8_t>{'g', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e', ' ',
                                                                        0xE2, 0x9C, 0x93}));
  // TEXT gives 11 bytes, the length of the UTF-8 text: g, r, e and the space take 1 byte each, ü
  // and ß 2 each, and ✓ 3.
  EXPECT_EQ(xclip_out(out_dir(), "TEXT").value_or(std::vector<uint8_t>{}).size(), 11u);
  // STRING has one byte per character: 7 bytes for the 7 characters.
  EXPECT_EQ(xclip_out(out_dir(), "STRING"), (std::vector<uint8_t>{'g', 'r', 0xFC, 0xDF, 'e', ' ', '?'}));
  // Reading while we are the owner returns our own content.
  EXPECT_EQ(clip->read_content(), ClipboardContent::text("grüße ✓"));

  const RgbaPicture picture = noise_picture(4, 3, 2);
  auto png = rgba_to_png(picture);
  ASSERT_TRUE(png);
  ASSERT_EQ(clip->write_content(ClipboardContent::image(*png)), std::nullopt);
  targets = xclip_out(out_dir(), "TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(as_text(*targets).find("image/png"), std::string::npos);
  EXPECT_NE(as_text(*targets).find("image/bmp"), std::string::npos);
  // An image offers no text targets.
  EXPECT_EQ(as_text(*targets).find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(xclip_out(out_dir(), "image/png"), *png);
  // image/bmp is offered alongside image/png. Decoding it gives back the original pixels.
  auto bmp = xclip_out(out_dir(), "image/bmp");
  ASSERT_TRUE(bmp);
  auto dib = bmp_file_to_dib(*bmp);
  ASSERT_TRUE(dib);
  // Compared with the picture including its random alpha, so the bitmap offered here keeps alpha,
  // unlike the 24-bit one read in the first test.
  EXPECT_EQ(dib_to_rgba(*dib), picture);
  EXPECT_FALSE(xclip_out(out_dir(), "UTF8_STRING"));  // refused: not offered

  // xclip_in returns once the sequence number has changed. owns_selection may turn false a little
  // later, hence eventually.
  xclip_in(std::string_view("theirs"));
  EXPECT_TRUE(eventually([&] { return !clip->owns_selection(); }));
  EXPECT_EQ(clip->read_content(), ClipboardContent::text("theirs"));
}

TEST_F(X11ClipboardTest, LargeDataGoesThroughIncrBothWays) {
  // 20 MB of text, far more than one property carries at once, so the transfer is incremental.
  std::string big(20'000'000, 'x');
  // Every 4096th byte cycles through a..z (i = 0 gives a, 4096 gives b, 26·4096 gives a again), so
  // a lost or misplaced block shows as a mismatch rather than an equal run of x.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_EQ(clip->write_content(ClipboardContent::text(big)), std::nullopt);
  auto out = xclip_out(out_dir(), "UTF8_STRING");
  ASSERT_TRUE(out);
  // == inside EXPECT_TRUE makes a failure print only the size, not 20 MB of text.
  EXPECT_TRUE(as_text(*out) == big) << out->size();

  // 40 MB of PNG: noise does not compress.
  auto png = rgba_to_png(noise_picture(3200, 3100, 3));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 39'000'000u);
  // Keeps the PNG under kClipboardPngLimit, so any failure below concerns the transfer and not the
  // size.
  ASSERT_LT(png->size(), kClipboardPngLimit);
  ASSERT_EQ(clip->write_content(ClipboardContent::image(*png)), std::nullopt);
  out = xclip_out(out_dir(), "image/png");
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out == *png) << out->size();

  xclip_in(*png, "image/png");
  auto read = clip->read_content();
  ASSERT_TRUE(read.as_image());
  EXPECT_TRUE(*read.as_image() == *png) << read.as_image()->size();
  // Frees the 40 MB copy before the next step.
  read = {};

  // Text: the read limit is 16 MiB of text data.
  std::string at_limit(kClipboardReadTextLimit, 'y');
  xclip_in(at_limit);
  read = clip->read_content();
  ASSERT_TRUE(read.as_text());
  EXPECT_TRUE(*read.as_text() == at_limit) << read.as_text()->size();
  xclip_in(big);
  EXPECT_TRUE(clip->read_content().is_nothing());
}

// A selection owner of our own: offers `targets`, answers each with its
// value unless `silent`, and records what was asked for.
class TinyOwner {
 public:
  // Takes CLIPBOARD on a connection and window of its own before the thread starts. XSync makes
  // the server apply the ownership before the constructor returns.
  TinyOwner(std::vector<std::pair<std::string, std::string>> targets, bool silent)
      : targets_(std::move(targets)), silent_(silent) {
    dpy_ = XOpenDisplay(nullptr);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is stopped and joined before XCloseDisplay, because the serving thread keeps using
  // dpy_ and the destructor body runs before thread_ is destroyed.
  ~TinyOwner() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(dpy_);
  }
  // Returns a copy taken under the lock, since the serving thread appends to asked_ at the same
  // time.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // Polls every 5 ms instead of blocking in XNextEvent, so a stop request is seen within one
  // pause. A silent owner never reads its events, so every request to it goes unanswered.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      while (!silent_ && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // Only SelectionRequest is answered; other events are dropped.
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Records the target, writes the value into the requestor's property and sends SelectionNotify.
  // For a target that is not offered, property stays None, which the requestor reads as a refusal.
  void answer(const XSelectionRequestEvent& req) {
    char* name = XGetAtomName(dpy_, req.target);
    // A null name is recorded as an empty target.
    std::string target = name ? name : "";
    if (name) XFree(name);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(target);
    }
    // send_event is True, and property stays None until a target matches.
    XSelectionEvent reply{SelectionNotify, 0, True, dpy_, req.requestor, req.selection, req.target, None, req.time};
    if (target == "TARGETS") {
      // TARGETS itself comes first, then each offered target, as 32-bit atoms. Xlib takes
      // format-32 data as an array of long.
      std::vector<long> atoms{static_cast<long>(XInternAtom(dpy_, "TARGETS", False))};
      for (auto& [t, v] : targets_) atoms.push_back(static_cast<long>(XInternAtom(dpy_, t.c_str(), False)));
      XChangeProperty(dpy_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = req.property;
    }
    for (auto& [t, v] : targets_) {
      if (t != target) continue;
      // The value goes into a single property as 8-bit data, typed with the requested target atom.
      XChangeProperty(dpy_, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
      reply.property = req.property;
    }
    XEvent out{};
    out.xselection = reply;
    // An empty event mask delivers the event to the client that created the requestor window.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &out);
    // Flushes so the reply is sent now rather than with this connection's next request.
    XFlush(dpy_);
  }

  // Offered target names with their values, in offer order.
  std::vector<std::pair<std::string, std::string>> targets_;
  // When true, serve never reads events.
  bool silent_;
  Display* dpy_;
  Window win_;
  Atom clipboard_;
  // Guards asked_ between the serving thread and asked().
  std::mutex mutex_;
  std::vector<std::string> asked_;
  // Declared last, so it is destroyed before the members it uses.
  std::jthread thread_;
};

TEST_F(X11ClipboardTest, APasswordManagersCopyIsNeverRead) {
  {
    // This owner is destroyed at the end of the block, before the second one is made.
    TinyOwner owner({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}, false);
    // The hint target among the offers makes the clipboard give nothing. asked() shows that
    // UTF8_STRING was never requested.
    EXPECT_TRUE(clip->read_content().is_nothing());
    auto asked = owner.asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "UTF8_STRING"), 0);
  }
  // Another value of the hint is no secret.
  TinyOwner owner({{"UTF8_STRING", "plain"}, {"x-kde-passwordManagerHint", "other"}}, false);
  // With another value of the hint, the text is read.
  EXPECT_EQ(clip->read_content(), ClipboardContent::text("plain"));
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersGivesNothingAndCanBeReplaced) {
  // A short wait, so each unanswered read costs about 300 ms.
  ASSERT_NO_FATAL_FAILURE(reopen(300ms));
  TinyOwner silent({{"UTF8_STRING", "never"}}, true);
  // Each of two reads in a row ends as unanswered.
  EXPECT_TRUE(clip->read_content().is_unanswered());
  EXPECT_TRUE(clip->read_content().is_unanswered());
  // Writing still takes ownership from the silent owner; xclip reading our text confirms it.
  ASSERT_EQ(clip->write_content(ClipboardContent::text("ours")), std::nullopt);
  EXPECT_EQ(xclip_out(out_dir(), "UTF8_STRING"), (std::vector<uint8_t>{'o', 'u', 'r', 's'}));
}

// The test's clipboard lent to a sync: its blocking calls only, or (threaded)
// its thread's own forms too, as the window uses it.
class Borrowed final : public ClipboardBackend {
 public:
  // Holds a reference, so the fixture's clipboard must outlive the sync.
  explicit Borrowed(ClipboardBackend& b, bool threaded = false) : b_(b), threaded_(threaded) {}
  std::optional<uint32_t> sequence_number() override { return b_.sequence_number(); }
  ClipboardContent read_content() override { return b_.read_content(); }
  std::optional<std::string> write_content(const ClipboardContent& c) override { return b_.write_content(c); }
  void read_content_async(std::function<void(ClipboardContent)> done) override {
    // Unthreaded, the async calls go to ClipboardBackend's base forms; threaded, to the borrowed
    // clipboard's own.
    threaded_ ? b_.read_content_async(std::move(done)) : ClipboardBackend::read_content_async(std::move(done));
  }
  void write_content_async(ClipboardContent c, std::function<void(ClipboardWriteResult)> done) override {
    threaded_ ? b_.write_content_async(std::move(c), std::move(done))
              : ClipboardBackend::write_content_async(std::move(c), std::move(done));
  }

 private:
  ClipboardBackend& b_;
  bool threaded_;
};

TEST_F(X11ClipboardTest, SyncOverTheX11ClipboardSendsCopiesAndEchoesNothing) {
  xclip_in(std::string_view("already there"));
  ClipboardSync sync(std::make_unique<Borrowed>(*clip), true);
  // Content that was already there when the sync started is not sent as a copy.
  EXPECT_FALSE(poll_local_clipboard(sync));

  xclip_in(std::string_view("copied here"));
  EXPECT_EQ(poll_local_clipboard(sync), ClipboardContent::text("copied here"));

  EXPECT_TRUE(apply_remote_clipboard(sync, ClipboardContent::text("from the other side")));
  EXPECT_EQ(xclip_out(out_dir(), "UTF8_STRING"),
            (std::vector<uint8_t>{'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'o', 't', 'h', 'e', 'r', ' ', 's', 'i',
                                  'd', 'e'}));
  // The sync's own remote write is not taken for a local copy on the next poll.
  EXPECT_FALSE(poll_local_clipboard(sync));
}


// How often this process's thread named `name` has gone to sleep and woken.
std::optional<long> thread_wakes(const std::string& name) {
  // Scans each thread of this process by its comm name. voluntary_ctxt_switches counts how often
  // the thread blocked, so a thread that wakes on a timer keeps raising it. Gives nullopt when no
  // thread has that name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Parses the number after the colon; stol skips the leading whitespace.
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return std::nullopt;
}

TEST_F(X11ClipboardTest, TheSyncNeverWaitsOnASilentOwnerAndTheThreadSleepsWhenIdle) {
  // A 2 s answer wait, which the timing check below must stay well under.
  ASSERT_NO_FATAL_FAILURE(reopen(2s));
  // Counts the calls to sync.wake.
  std::atomic<int> wakes{0};
  ClipboardSync sync(std::make_unique<Borrowed>(*clip, true), true);
  sync.wake = [&] { ++wakes; };
  auto before = clip->sequence_number();
  TinyOwner silent({{"UTF8_STRING", "never"}}, true);
  // Waits until the clipboard has seen the silent owner take over, so the calls below meet it.
  ASSERT_TRUE(eventually([&] { return clip->sequence_number() != before; }));

  // A poll, a paste and a write from the remote side, all behind reads the
  // owner never answers: each call returns without waiting for the owner (a
  // waiting call would sit out its 2 s).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(poll_local_clipboard(sync));
  request_clipboard_paste(sync);
  EXPECT_FALSE(take_clipboard_paste(sync));
  EXPECT_TRUE(apply_remote_clipboard(sync, ClipboardContent::text("from the other side")));
  EXPECT_FALSE(poll_local_clipboard(sync));
  EXPECT_FALSE(sync.take_write_error());
  // All five calls take less than 1 s together, under a single 2 s answer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The reads end with nothing, the write lands and is not taken for a copy.
  ASSERT_TRUE(eventually([&] { return wakes.load() >= 3; }));
  EXPECT_FALSE(take_clipboard_paste(sync));
  EXPECT_FALSE(poll_local_clipboard(sync));
  EXPECT_FALSE(poll_local_clipboard(sync));
  EXPECT_EQ(xclip_out(out_dir(), "UTF8_STRING"),
            (std::vector<uint8_t>{'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'o', 't', 'h', 'e', 'r', ' ', 's', 'i',
                                  'd', 'e'}));
  EXPECT_FALSE(poll_local_clipboard(sync));
  EXPECT_FALSE(sync.take_write_error());

  // A copy made here comes out of a later poll; a paste reads it too.
  xclip_in(std::string_view("copied here"));
  std::optional<ClipboardContent> sent;
  ASSERT_TRUE(eventually([&] { return (sent = poll_local_clipboard(sync)).has_value(); }));
  EXPECT_EQ(sent, ClipboardContent::text("copied here"));
  request_clipboard_paste(sync);
  std::optional<ClipboardContent> pasted;
  ASSERT_TRUE(eventually([&] { return (pasted = take_clipboard_paste(sync)).has_value(); }));
  EXPECT_EQ(pasted, ClipboardContent::text("copied here"));

  // Idle, the clipboard's thread sleeps: no wake-ups of its own (it used to
  // look around five times a second).
  const auto idle_before = thread_wakes("vantrel-clip");
  ASSERT_TRUE(idle_before);
  std::this_thread::sleep_for(2s);
  // At most 2 voluntary switches in 2 s of idleness.
  EXPECT_LE(*thread_wakes("vantrel-clip") - *idle_before, 2);
}

}  // namespace
