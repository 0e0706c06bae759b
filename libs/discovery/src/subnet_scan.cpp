/*
 * Scans a subnet for servers that answer with an RFB banner and records the hits in the shared
 * directory. subnet_scan_thread orders the candidate addresses, and run_scan_workers starts up to
 * max_workers threads that take addresses one at a time from a locked index. Each worker connects,
 * reads the 12-byte banner, parses it and asks for a reverse-lookup name with a bounded wait. Hits
 * gather in a locked vector and replace the previous scan's hits once every worker has joined.
 */
#include "vt/discovery/subnet_scan.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "vt/base/channel.h"
#include "vt/base/locked.h"
#include "vt/base/thread.h"
#include "vt/base/utf8.h"
#include "vt/net/tcp_connect.h"
#include "vt/platform/net_interfaces.h"

namespace vt::discovery {
namespace {

// Connects with a time limit, then reads exactly 12 bytes with a time limit
// per receive. None on any failure.
std::optional<std::array<uint8_t, 12>> read_banner(const IpAddress& address, const ScanConfig& config) {
  auto peer = vt::net::SocketAddress::v4(address.v4(), config.port);
  auto socket = vt::net::connect_tcp(peer, std::chrono::steady_clock::now() + config.connect_timeout);
  if (!socket) return std::nullopt;
  // A truthy result from setting the time-out counts as failure, so the read never blocks without
  // a limit.
  if (socket->set_receive_timeout(config.receive_timeout)) return std::nullopt;
  std::array<uint8_t, 12> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = socket->receive(std::span(buf).subspan(got));
    // An interrupted receive is retried and adds nothing toward the 12 bytes.
    if (!n && n.error() == vt::net::SocketError::Interrupted) continue;
    if (!n || *n == 0) return std::nullopt;  // error, time-out or end of stream
    got += *n;
  }
  return buf;
}

// The cursor the workers share. candidates points at run_scan_workers' argument, which outlives
// every worker because all of them are joined before it returns. next is the index of the first
// address not yet handed out.
struct WorkQueue {
  const std::vector<IpAddress>* candidates = nullptr;
  std::size_t next = 0;
};

void scan_worker_thread(const std::atomic<bool>& stop, vt::base::Locked<WorkQueue>& queue, const ScanConfig& config,
                        vt::base::Locked<std::vector<ScanHit>>& results) {
  for (;;) {
    // stop is checked only between addresses, so a worker ends after its current connect and read
    // finish. A poisoned or exhausted queue also ends it.
    if (stop.load()) return;
    IpAddress address;
    {
      auto q = queue.lock();
      if (q.poisoned() || q->next >= q->candidates->size()) return;
      address = (*q->candidates)[q->next++];
    }
    auto bytes = read_banner(address, config);
    if (!bytes) continue;
    auto banner = vt::store::parse_rfb_banner(*bytes);
    if (!banner) continue;
    std::optional<std::string> name;
    auto [tx, rx] = vt::base::channel<std::optional<std::string>>();
    try {
      // The lookup runs detached with its own copies of the address and the hook. After name_wait
      // the hit is kept without a name, and any late answer is dropped.
      vt::base::spawn_detached("vantrel-lookup", [tx = std::move(tx), address, lookup = config.reverse_lookup] {
        tx.send(lookup ? lookup(address) : reverse_lookup_label(address));
      });
      if (auto answer = rx.recv_timeout(config.name_wait)) name = std::move(*answer);
    } catch (const std::system_error&) {
      // No lookup thread: a hit without a name.
    }
    auto r = results.lock();
    if (!r.poisoned()) r->push_back(ScanHit{std::move(*banner), std::move(name), address, config.port});
  }
}

}  // namespace

// Accepts an optional leading '+' and then decimal digits only; anything else gives
// kDefaultScanPort, including empty text, non-UTF-8 text or a value above 65535. For example
// "+5901" gives 5901, while "65536" and "59 01" give the default. The check inside the loop stops
// n before it can grow much past 65535.
uint16_t parse_scan_port(std::optional<std::string_view> value) {
  if (!value || !vt::base::utf8_valid(*value)) return kDefaultScanPort;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultScanPort;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultScanPort;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return kDefaultScanPort;
  }
  return static_cast<uint16_t>(n);
}

uint16_t scan_port_from_env() {
  const char* v = std::getenv("VANTREL_SCAN_PORT");
  return parse_scan_port(v != nullptr ? std::optional<std::string_view>(v) : std::nullopt);
}

std::optional<std::string> reverse_name_label(std::string_view host_name) {
  std::string_view label = host_name.substr(0, host_name.find('.'));
  if (label.empty()) return std::nullopt;
  std::string_view digits = label;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // A number: none when it is 0..255 (leading zeros allowed).
    std::size_t first = digits.find_first_not_of('0');
    std::string_view sig = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    if (sig.size() <= 3 && std::atoi(std::string(sig).c_str()) <= 255) return std::nullopt;
  }
  return std::string(label);
}

std::optional<std::string> reverse_lookup_label(const IpAddress& address) {
  auto name = vt::platform::reverse_lookup_name(address.v4());
  if (!name) return std::nullopt;
  return reverse_name_label(*name);
}

std::vector<ScanHit> run_scan_workers(const std::vector<IpAddress>& candidates, const std::atomic<bool>& stop,
                                      const ScanConfig& config) {
  vt::base::Locked<WorkQueue> queue(WorkQueue{&candidates, 0});
  vt::base::Locked<std::vector<ScanHit>> results;
  // With no candidates, or max_workers of zero, no thread is started and the fallback below does
  // not run either.
  std::size_t count = std::min(candidates.size(), config.max_workers);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back(scan_worker_thread, std::cref(stop), std::ref(queue), std::cref(config), std::ref(results));
    } catch (const std::system_error&) {
      break;  // fewer workers
    }
  }
  // Without any worker thread the scan still runs, here.
  if (workers.empty() && count > 0) scan_worker_thread(stop, queue, config, results);
  for (auto& w : workers) w.join();
  auto r = results.lock();
  // A poisoned result list gives an empty scan.
  if (r.poisoned()) return {};
  return std::move(*r);
}

void subnet_scan_thread(std::shared_ptr<DiscoveryShared> shared, IpAddress lan, IpAddress netmask,
                        ScanConfig config) {
  // At most kScanLimit addresses are probed.
  auto candidates = vt::store::subnet_scan_order(lan, netmask, kScanLimit);
  auto hits = run_scan_workers(candidates, shared->stop, config);
  {
    auto d = shared->directory.lock();
    // The hits are replaced even after stop, so an interrupted scan leaves only the hits it found.
    if (!d.poisoned()) vt::store::replace_scan_hits(*d, std::move(hits));
  }
  shared->changed();
}

}  // namespace vt::discovery
