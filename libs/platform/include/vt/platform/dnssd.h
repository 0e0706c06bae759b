#pragma once
// The system's DNS-SD service: Avahi's client library talking to the
// avahi-daemon over the system bus.
//
// `SystemDnssd` starts browses of a service type and resolves of a service
// instance, each under a query id that the caller chooses. Answers arrive
// through the `DnssdListener` on the library's own event thread; the listener
// must only copy what it is given and post it on (it must not call back into
// `SystemDnssd`). Starting and cancelling queries may be done from any one
// other thread. Once `cancel_browse`/`cancel_resolve` has returned, no
// further answer for that query is delivered.
//
// A resolve looks for the host's IPv4 and its IPv6 addresses separately, so
// that an IPv4 address is found whenever the host has one, and keeps watching
// after its first answer: each answer holds every address known at that
// moment (a link-local IPv6 address with its interface), and a new answer
// comes whenever that changes, until the resolve is cancelled or fails.
//
// When the daemon restarts, the connection is made again and every browse
// and resolve starts again by itself; instances that were listed before the
// restart and are not listed again are reported gone.
//
// Names are DNS names in text form with DNS escapes, without the trailing dot:
// the type "_selka._udp.local", the instance "Studio\032Mac._selka._udp.local".
// Avahi keeps the records' lifetimes itself and does not pass them on: an
// instance that appears is reported with the standard lifetime of a service
// pointer record (4500 s) and one that goes away with a lifetime of 0, as a
// goodbye record would be.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vt/platform/net_interfaces.h"

namespace vt::platform {

inline constexpr uint32_t kDnssdAnnouncedTtl = 4500;

// Windows: the system's DNS-SD (dnsapi.dll, loaded at run time; `open` fails
// with "DnsServiceBrowse non c'è in dnsapi.dll" where it lacks the functions).
// Browse answers carry the records' own lifetimes. A resolve answers once and
// then ends with this status, after which the instance may be resolved again.
inline constexpr int kDnssdResolveEnded = 259;  // ERROR_NO_MORE_ITEMS

// One record of a browse answer, owned by the name `owner`; a ttl of 0 says
// the record went away. Avahi's answers are pointer records only: `target`
// (an instance of the type `owner`) appeared or went away. Windows passes on
// the records of the answer that DNS-SD needs (pointer, SRV, TXT and the
// host's addresses), so that an answer that already describes an instance
// whole needs no resolve.
struct DnssdRecord {
  struct Ptr {
    std::string target;
    bool operator==(const Ptr&) const = default;
  };
  struct Srv {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Srv&) const = default;
  };
  struct Txt {
    std::vector<std::string> strings;  // in record order ("p=mac")
    bool operator==(const Txt&) const = default;
  };
  struct Address {
    IpBytes address;
    bool operator==(const Address&) const = default;
  };
  std::string owner;
  uint32_t ttl = 0;
  std::variant<Ptr, Srv, Txt, Address> data;
  bool operator==(const DnssdRecord&) const = default;
};

// What a resolve found.
struct DnssdInstance {
  std::string instance;   // full escaped instance name
  std::string host_name;  // "studio.local"
  std::vector<IpBytes> addresses;
  uint16_t port = 0;
  std::vector<std::string> txt;  // the TXT strings in record order ("p=mac")
};

class DnssdListener {
 public:
  virtual ~DnssdListener() = default;
  // A browse answer: records, or an error `status` (non-zero) with no records.
  virtual void on_browse(uint64_t query, int status, std::vector<DnssdRecord> records) = 0;
  // A resolve's answer when `status` is 0 (the instance, maybe again later
  // with other addresses); its end, with no instance, otherwise.
  virtual void on_resolve(uint64_t query, int status, std::optional<DnssdInstance> instance) = 0;
};

class SystemDnssd {
 public:
  // Connects to the daemon; the error text says why it cannot be reached.
  static std::expected<std::unique_ptr<SystemDnssd>, std::string> open(std::shared_ptr<DnssdListener> listener);
  virtual ~SystemDnssd() = default;

  // A browse of `type`; the error is the library's status code.
  virtual std::expected<void, int> start_browse(uint64_t query, std::string_view type) = 0;
  virtual void cancel_browse(uint64_t query) = 0;
  // A resolve of the instance named `instance`.
  virtual std::expected<void, int> start_resolve(uint64_t query, std::string_view instance) = 0;
  virtual void cancel_resolve(uint64_t query) = 0;
};

}  // namespace vt::platform
