// The Windows clipboard layer against the system clipboard (Wine's in the
// cross-build's test run, which bridges it to the X clipboard of the test's
// display: xclip there is the other program). On Linux this file holds no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>

#include "vt/platform/clipboard.h"
#include "vt/platform/clipboard_sync.h"
#include "vt/png/png.h"
#include "vt/testing/wait.h"
#include "wine_host.h"

namespace vt::platform {
namespace {

using testing::read_host_file;
using testing::run_host;
using testing::write_host_file;
using vt::testing::wait_until;

// A picture with every channel different, alpha included.
png::RgbaPicture sample_picture() {
  png::RgbaPicture p;
  p.width = 3;
  p.height = 2;
  p.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 255};
  return p;
}

std::vector<uint8_t> png_of(const png::RgbaPicture& p) { return rgba_to_png(p).value(); }

// The clipboard is one per desktop: CTest runs these cases apart from the
// shards, holding the display (VT_WINDOWS_DISPLAY_TESTS).
class WindowsClipboardTest : public ::testing::Test {
 protected:
  // Puts raw formats on the clipboard as another program would.
  static void put_formats(const std::vector<std::pair<UINT, std::vector<uint8_t>>>& formats) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ASSERT_TRUE(::EmptyClipboard());
    for (const auto& [format, bytes] : formats) {
      HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
      ASSERT_NE(memory, nullptr);
      std::memcpy(::GlobalLock(memory), bytes.data(), bytes.size());
      ::GlobalUnlock(memory);
      ASSERT_NE(::SetClipboardData(format, memory), nullptr);
    }
    ::CloseClipboard();
  }

  static std::vector<uint8_t> utf16z(const std::wstring& text) {
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(text.c_str()),
                             reinterpret_cast<const uint8_t*>(text.c_str() + text.size() + 1));
    return out;
  }

  std::unique_ptr<ClipboardBackend> clipboard = create_clipboard_window();
};

TEST_F(WindowsClipboardTest, TextAndPicturesReachTheXClipboardAndComeBack) {
  const std::string text = "caff\xC3\xA8 \xE2\x9C\x93 \xF0\x9D\x84\x9E line\r\nend";
  const uint32_t before = clipboard->sequence_number().value();
  ASSERT_EQ(clipboard->write_content(ClipboardContent::text(text)), std::nullopt);
  EXPECT_NE(clipboard->sequence_number().value(), before);
  EXPECT_EQ(clipboard->read_content(), ClipboardContent::text(text));

  // Written here, read by xclip on the display.
  const std::string out = testing::host_temp_path("out");
  ASSERT_EQ(run_host("xclip -o -selection clipboard -t UTF8_STRING > " + out), 0);
  auto got = read_host_file(out);
  ASSERT_TRUE(got);
  // Wine hands line ends to X programs as X writes them.
  std::string expected = text;
  expected.replace(expected.find("\r\n"), 2, "\n");
  EXPECT_EQ(std::string(got->begin(), got->end()), expected);

  const png::RgbaPicture picture = sample_picture();
  ASSERT_EQ(clipboard->write_content(ClipboardContent::image(png_of(picture))), std::nullopt);
  ASSERT_EQ(run_host("xclip -o -selection clipboard -t image/png > " + out), 0);
  got = read_host_file(out);
  ASSERT_TRUE(got);
  auto decoded = png::decode_png_rgba(*got);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, picture);

  // Copied by xclip on the display, read here.
  const std::string in = testing::host_temp_path("in.txt");
  const std::string from_x = "from X: gr\xC3\xBC\xC3\x9F \xE2\x82\xAC";
  ASSERT_TRUE(write_host_file(in, std::vector<uint8_t>(from_x.begin(), from_x.end())));
  uint32_t seen = clipboard->sequence_number().value();
  ASSERT_EQ(run_host("xclip -i -selection clipboard -t UTF8_STRING " + in), 0);
  EXPECT_TRUE(wait_until([&] { return clipboard->sequence_number() != seen; })) << "the change counter never moved";
  EXPECT_TRUE(wait_until([&] { return clipboard->read_content() == ClipboardContent::text(from_x); }))
      << "read " << (clipboard->read_content().as_text() ? *clipboard->read_content().as_text() : "no text");

  const std::string picture_file = testing::host_temp_path("in.png");
  png::RgbaPicture other = picture;
  other.pixels[0] = 1;
  ASSERT_TRUE(write_host_file(picture_file, png_of(other)));
  ASSERT_EQ(run_host("xclip -i -selection clipboard -t image/png " + picture_file), 0);
  std::optional<png::RgbaPicture> read_back;
  EXPECT_TRUE(wait_until([&] {
    const ClipboardContent c = clipboard->read_content();
    if (!c.as_image()) return false;
    auto p = png::decode_png_rgba(*c.as_image());
    if (p) read_back = *p;
    return p.has_value();
  }));
  EXPECT_EQ(read_back, other);
  // Taking the clipboard back ends the xclip that held it.
  EXPECT_EQ(clipboard->write_content(ClipboardContent::text("done")), std::nullopt);
  (void)run_host("rm -f " + out + " " + in + " " + picture_file);
}

TEST_F(WindowsClipboardTest, ContentMarkedPrivateIsNeverRead) {
  const auto text = utf16z(L"hunter2");
  const UINT exclude = ::RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  const UINT viewer_ignore = ::RegisterClipboardFormatW(L"Clipboard Viewer Ignore");
  const UINT history = ::RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
  struct Case {
    const char* name;
    std::vector<std::pair<UINT, std::vector<uint8_t>>> formats;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"excluded from monitoring", {{CF_UNICODETEXT, text}, {exclude, {0}}}, false},
      {"ignored by viewers", {{CF_UNICODETEXT, text}, {viewer_ignore, {0}}}, false},
      {"kept out of the history", {{CF_UNICODETEXT, text}, {history, {0, 0, 0, 0}}}, false},
      {"allowed into the history", {{CF_UNICODETEXT, text}, {history, {1, 0, 0, 0}}}, true},
      {"a history mark too short to say", {{CF_UNICODETEXT, text}, {history, {0, 0}}}, true},
      {"no mark", {{CF_UNICODETEXT, text}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_formats(c.formats);
    EXPECT_EQ(clipboard->read_content(),
              c.readable ? ClipboardContent::text("hunter2") : ClipboardContent::nothing());
  }
}

TEST_F(WindowsClipboardTest, ReadsTextFirstThenPngThenABitmap) {
  const UINT png_format = ::RegisterClipboardFormatW(L"PNG");
  const png::RgbaPicture picture = sample_picture();
  // Office programs put a text and a picture together: the text wins.
  put_formats({{png_format, png_of(picture)}, {CF_UNICODETEXT, utf16z(L"caption")}});
  EXPECT_EQ(clipboard->read_content(), ClipboardContent::text("caption"));

  // A bitmap alone (its fourth bytes all 0: opaque) becomes a PNG.
  png::RgbaPicture opaque = picture;
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  std::vector<uint8_t> dib = rgba_to_dib(opaque);
  for (std::size_t i = 40 + 3; i < dib.size(); i += 4) dib[i] = 0;
  put_formats({{CF_DIB, dib}});
  const ClipboardContent c = clipboard->read_content();
  ASSERT_TRUE(c.as_image());
  EXPECT_EQ(png::decode_png_rgba(*c.as_image()).value(), opaque);

  // Text up to the first 0 unit; an unpaired surrogate becomes U+FFFD.
  put_formats({{CF_UNICODETEXT, {'a', 0, 0x00, 0xD8, 'b', 0, 0, 0, 'c', 0}}});
  EXPECT_EQ(clipboard->read_content(), ClipboardContent::text("a\xEF\xBF\xBD" "b"));
}

TEST_F(WindowsClipboardTest, TextDataUpTo16MiBIsRead) {
  for (const std::size_t bytes : {std::size_t{16'777'216}, std::size_t{16'777'218}}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> data(bytes, 0);
    for (std::size_t i = 0; i + 2 < bytes; i += 2) data[i] = 'x';
    put_formats({{CF_UNICODETEXT, data}});
    const ClipboardContent c = clipboard->read_content();
    if (bytes == 16'777'216) {
      ASSERT_TRUE(c.as_text());
      EXPECT_EQ(c.as_text()->size(), bytes / 2 - 1);
    } else {
      EXPECT_TRUE(c.is_nothing());
    }
  }
}

TEST_F(WindowsClipboardTest, AWrittenPictureCarriesPngAndA32BitBitmap) {
  const UINT png_format = ::RegisterClipboardFormatW(L"PNG");
  png::RgbaPicture red{{0xFF, 0, 0, 0xFF}, 1, 1};
  const auto png_bytes = png_of(red);
  ASSERT_EQ(clipboard->write_content(ClipboardContent::image(png_bytes)), std::nullopt);
  ASSERT_TRUE(::OpenClipboard(nullptr));
  EXPECT_TRUE(::IsClipboardFormatAvailable(png_format));
  HANDLE png_data = ::GetClipboardData(png_format);
  HANDLE dib_data = ::GetClipboardData(CF_DIB);
  ASSERT_NE(png_data, nullptr);
  ASSERT_NE(dib_data, nullptr);
  const auto* png_start = static_cast<const uint8_t*>(::GlobalLock(png_data));
  EXPECT_EQ(std::vector<uint8_t>(png_start, png_start + png_bytes.size()), png_bytes);
  ::GlobalUnlock(png_data);
  ASSERT_GE(::GlobalSize(dib_data), 44u);
  const auto* dib = static_cast<const uint8_t*>(::GlobalLock(dib_data));
  EXPECT_EQ(std::vector<uint8_t>(dib + 40, dib + 44), (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
  ::GlobalUnlock(dib_data);
  ::CloseClipboard();

  // A PNG that doesn't decode still goes on the clipboard, alone.
  const std::vector<uint8_t> not_png{0x89, 'P', 'N', 'G', 1, 2, 3};
  ASSERT_EQ(clipboard->write_content(ClipboardContent::image(not_png)), std::nullopt);
  EXPECT_EQ(clipboard->read_content(), ClipboardContent::image(not_png));
}

TEST_F(WindowsClipboardTest, AClipboardHeldOpenElsewhereIsBusy) {
  HANDLE opened = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Another program's window holds it open.
  std::thread holder([&] {
    HWND window = ::CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    const bool held = ::OpenClipboard(window);
    ::SetEvent(opened);
    ::WaitForSingleObject(release, 60'000);
    if (held) ::CloseClipboard();
    if (window != nullptr) ::DestroyWindow(window);
  });
  ::WaitForSingleObject(opened, 60'000);
  EXPECT_EQ(clipboard->write_content(ClipboardContent::text("x")), std::optional<std::string>("the clipboard is busy"));
  EXPECT_TRUE(clipboard->read_content().is_nothing());
  // The asynchronous forms end the same way, on the clipboard's thread.
  std::atomic<bool> done{false};
  std::optional<ClipboardWriteResult> result;
  clipboard->write_content_async(ClipboardContent::text("y"), [&](ClipboardWriteResult r) {
    result = std::move(r);
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_EQ(result->error, std::optional<std::string>("the clipboard is busy"));
  ::SetEvent(release);
  holder.join();
  ::CloseHandle(opened);
  ::CloseHandle(release);
  EXPECT_EQ(clipboard->write_content(ClipboardContent::text("free")), std::nullopt);
  EXPECT_EQ(clipboard->read_content(), ClipboardContent::text("free"));
}

// The sync over the system clipboard, its reads and writes on the
// clipboard's thread: what arrives from the remote side is written and not
// sent back, a copy made on the display is sent once.
TEST_F(WindowsClipboardTest, SyncSendsCopiesMadeOnTheDisplayAndNeverEchoesWrites) {
  std::atomic<int> wakes{0};
  ClipboardSync sync(std::move(clipboard), true);
  sync.wake = [&] { ++wakes; };
  std::vector<ClipboardContent> sent;
  auto poll_for = [&](std::chrono::milliseconds how_long) {
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
      if (auto c = poll_local_clipboard(sync)) sent.push_back(std::move(*c));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  ASSERT_TRUE(apply_remote_clipboard(sync, ClipboardContent::text("from the remote side")));
  EXPECT_TRUE(wait_until([&] { return !sync.take_write_error() && wakes.load() > 0; }));
  poll_for(std::chrono::seconds(2));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sync.backend->read_content(), ClipboardContent::text("from the remote side"));

  const std::string in = testing::host_temp_path("sync.txt");
  ASSERT_TRUE(write_host_file(in, {'c', 'o', 'p', 'i', 'e', 'd'}));
  ASSERT_EQ(run_host("xclip -i -selection clipboard -t UTF8_STRING " + in), 0);
  EXPECT_TRUE(wait_until([&] {
    if (auto c = poll_local_clipboard(sync)) sent.push_back(std::move(*c));
    return !sent.empty();
  }));
  poll_for(std::chrono::seconds(1));
  EXPECT_EQ(sent, std::vector<ClipboardContent>{ClipboardContent::text("copied")});
  // Taking the clipboard back ends the xclip that held it.
  EXPECT_EQ(sync.backend->write_content(ClipboardContent::text("done")), std::nullopt);
  (void)run_host("rm -f " + in);
}

}  // namespace
}  // namespace vt::platform
#endif
