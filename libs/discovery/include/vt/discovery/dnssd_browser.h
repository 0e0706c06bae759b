#pragma once
// The DNS-SD browser: browses a fixed list of service types through the
// system's DNS-SD service (Avahi here), keeps one `ServiceCache` per type,
// resolves instances that the browse answers leave incomplete, and hands every
// change to the `ServiceSink`.
//
// A resolve stays open while its instance is listed, and each of its answers
// (a host that moved, an address family found later) goes through the cache
// again; it ends when the instance leaves the cache.
//
// All state lives on the thread "vantrel-dnssd". The DNS-SD library's own
// thread only converts its answers into owned values and posts them to that
// thread's inbox. Every browse starts again every 600 s and on `Refresh`; the
// caches stay across restarts. The thread ends on `Shutdown` or when every
// sender of its inbox is gone.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "vt/base/channel.h"
#include "vt/discovery/dnssd_cache.h"
#include "vt/discovery/service_sink.h"

namespace vt::discovery {

inline constexpr std::chrono::seconds kBrowseRestart{600};

struct DnssdService {
  std::string type;  // "_selka._udp.local."
  bool is_vnc = false;
};

struct DnssdMessage {
  struct Records {
    std::vector<BrowseRecord> records;
    std::size_t service = 0;
  };
  struct Error {
    std::size_t service = 0;
    int status = 0;
  };
  struct Resolved {
    ResolvedInstance instance;
    std::size_t service = 0;
    uint64_t query = 0;
  };
  struct ResolveFailed {
    std::string name;
    std::size_t service = 0;
    uint64_t query = 0;
  };
  struct Refresh {};
  struct Shutdown {};
  std::variant<Records, Error, Resolved, ResolveFailed, Refresh, Shutdown> message;
};

using DnssdSender = vt::base::Sender<DnssdMessage>;

// Connects to the system's DNS-SD service, starts a browse of every service
// type and the thread "vantrel-dnssd"; returns the inbox sender, or the text
// of why DNS-SD cannot be used (then no thread runs and the sink is dropped).
std::expected<DnssdSender, std::string> dnssd_browse(std::vector<DnssdService> services, ServiceSink sink);

}  // namespace vt::discovery
