// Memory the client takes for hostile input, counted by replacing the global
// allocation functions of this test program.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fake_vnc_server.h"
#include "support/client_support.h"
#include "vt/rfb/client.h"

namespace {

// Bytes currently held by the program's heap blocks, counted with malloc_usable_size, so it
// includes each block's slack over the requested size.
std::atomic<std::size_t> g_current{0};
// Highest value g_current has reached. counted only ever raises it, and the test resets it to its
// starting point before measuring.
std::atomic<std::size_t> g_peak{0};

// Adds the block's usable size to the running total and lifts the peak to match. A null pointer
// passes through uncounted, so a failed allocation changes neither total.
void* counted(void* p) {
  if (!p) return p;
  const std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  // Compare-exchange loop: on failure peak is reloaded with the stored maximum. The loop stops
  // once the stored peak is at least as high as now, whichever thread stored it.
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

// A zero-byte request is made as one byte, so malloc returns a distinct block instead of a
// possible null that would be taken as failure.
void* allocate(std::size_t n) {
  void* p = counted(std::malloc(n == 0 ? 1 : n));
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  // aligned_alloc takes a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 becomes (100 + 63) / 64 * 64 = 128.
  void* p = counted(std::aligned_alloc(align, (n + align - 1) / align * align));
  if (!p) throw std::bad_alloc();
  return p;
}

// Subtracts the same malloc_usable_size that counted added for this pointer, so each freed block
// gives back exactly what it took.
void release(void* p) {
  if (!p) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Each of these forms of new and delete is replaced, so C++ allocations from any thread of the
// program pass through the counters.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace vt::rfb {
namespace {

using namespace std::chrono_literals;
using testing::FakeVncServer;

// One full-screen ZRLE rectangle that inflates without end, on the largest
// screen accepted: the connection ends with "compressed data too large" and the
// memory it took never passes the screen plus the rectangle's cap (with a
// little for buffers), where growing by doubling would pass it by far.
TEST(MemoryTest, ADecompressionBombAtTheLargestScreenStaysWithinItsCap) {
  constexpr uint32_t width = 16384, height = 4096;
  FakeVncServer server({.width = width, .height = height, .zrle_bomb = true, .bomb_mib = 512});
  RfbConfig config({HostPort{"127.0.0.1", server.port()}});
  config.encodings = {encoding::zrle};
  const std::size_t base = g_current.load();
  // The peak is reset to the present total, so it measures only what is taken from here on.
  g_peak.store(base);
  {
    auto client = vt::rfb::connect_client(config);
    ASSERT_TRUE(client) << client.error().text();
    std::optional<RfbEvent> last;
    for (auto end = std::chrono::steady_clock::now() + 60s; !last && std::chrono::steady_clock::now() < end;) {
      auto ev = client->events.recv_timeout(50ms);
      if (ev && ev->is<RfbEvent::Disconnected>()) last = *ev;
    }
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->get_if<RfbEvent::Disconnected>()->error);
    EXPECT_EQ(last->get_if<RfbEvent::Disconnected>()->error->text(), "Protocol error: compressed data too large");
  }
  const std::size_t screen = std::size_t{width} * height * 4;
  // For 16384 x 4096 this is 256 * 64 tiles * 600 = 9,830,400, plus 67,108,864 pixels * 6 =
  // 402,653,184, plus 1024. That is about 393.4 MiB, beside a 256 MiB screen.
  const std::size_t cap = std::size_t{(width + 63) / 64} * ((height + 63) / 64) * 600 + std::size_t{width} * height * 6 + 1024;
  const std::size_t taken = g_peak.load() - base;
  std::printf("peak above the start: %.1f MiB (screen %.1f MiB + cap %.1f MiB)\n", taken / 1048576.0,
              screen / 1048576.0, cap / 1048576.0);
  // 16 MiB of slack covers buffers and allocations not tied to the rectangle.
  EXPECT_LE(taken, screen + cap + 16 * 1024 * 1024);
}

}  // namespace
}  // namespace vt::rfb
