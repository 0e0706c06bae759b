// DNS-SD on Windows: dnsapi's DnsServiceBrowse and DnsServiceResolve.
//
// dnsapi runs the callbacks on its own threads and hands back only the query
// context, which is a key into one process-wide table of running queries.
// Callbacks look their key up and deliver under the table's lock; cancelling
// takes the key out under the same lock before calling the cancel function,
// so once a cancel has returned no answer of that query is delivered.
//
// A resolve answers once: its answer is followed by its end
// (`kDnssdResolveEnded`), after which the caller may resolve again.
#include "dnsapi.h"

#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "wide.h"

namespace vt::platform::win {

namespace {

constexpr DNS_STATUS kRequestPending = 9506;      // DNS_REQUEST_PENDING
constexpr DNS_STATUS kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER: no version-2 requests here
constexpr DNS_STATUS kCancelled = 1223;           // ERROR_CANCELLED

template <typename F>
F function_of(HMODULE module, const char* name) {
  // Through the generic function pointer type, which matches every other.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

struct Query {
  const void* owner = nullptr;  // the DnsapiDnssd that started it
  uint64_t id = 0;              // the caller's query id
  bool browse = true;
  std::shared_ptr<DnssdListener> listener;
  std::wstring name;  // the request's name, alive while the query runs
  std::unique_ptr<DNS_SERVICE_CANCEL> cancel = std::make_unique<DNS_SERVICE_CANCEL>();
};

struct Table {
  std::mutex mutex;
  DnsapiFunctions functions;  // what the callbacks free with (the same for every instance)
  std::map<uint64_t, std::unique_ptr<Query>> queries;  // by context key
  // Handles of resolves that have completed, freed by the next caller.
  std::vector<std::unique_ptr<DNS_SERVICE_CANCEL>> finished;
};

Table& table() {
  static Table t;
  return t;
}

std::atomic<uint64_t> g_next_key{1};

void* context_of(uint64_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }
uint64_t key_of(void* context) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)); }

// The records of a browse answer that DNS-SD uses, in list order: pointer,
// SRV, TXT and address records (an answer often holds the whole instance);
// records of other types are skipped.
std::vector<DnssdRecord> records_of(const DNS_RECORDW* list) {
  std::vector<DnssdRecord> out;
  for (const DNS_RECORDW* r = list; r != nullptr; r = r->pNext) {
    DnssdRecord record{utf8_from_wide_z(r->pName), r->dwTtl, DnssdRecord::Ptr{}};
    switch (r->wType) {
      case DNS_TYPE_A: {
        IpBytes ip;
        std::memcpy(ip.bytes.data(), &r->Data.A.IpAddress, 4);  // network order in memory
        record.data = DnssdRecord::Address{std::move(ip)};
        break;
      }
      case DNS_TYPE_PTR:
        record.data = DnssdRecord::Ptr{utf8_from_wide_z(r->Data.PTR.pNameHost)};
        break;
      case DNS_TYPE_TEXT: {
        DnssdRecord::Txt txt;
        // The array holds dwStringCount entries, past its declared one.
        const PWSTR* strings = &r->Data.TXT.pStringArray[0];
        for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i) txt.strings.push_back(utf8_from_wide_z(strings[i]));
        record.data = std::move(txt);
        break;
      }
      case DNS_TYPE_AAAA: {
        IpBytes ip;
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &r->Data.AAAA.Ip6Address, 16);
        record.data = DnssdRecord::Address{std::move(ip)};
        break;
      }
      case DNS_TYPE_SRV:
        record.data = DnssdRecord::Srv{utf8_from_wide_z(r->Data.SRV.pNameTarget), r->Data.SRV.wPort};
        break;
      default:
        continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

DnsapiFunctions functions_now() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.functions;
}

void browse_records(uint64_t key, DWORD status, DNS_RECORD* list) {
  std::vector<DnssdRecord> records;
  try {
    records = records_of(reinterpret_cast<const DNS_RECORDW*>(list));
  } catch (...) {
    records.clear();
  }
  if (list != nullptr) {
    if (auto free = functions_now().free) free(list, DnsFreeRecordList);
  }
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.queries.find(key);
  if (it == t.queries.end() || !it->second->browse) return;
  const Query& q = *it->second;
  try {
    if (!records.empty()) {
      q.listener->on_browse(q.id, 0, std::move(records));
    } else if (status != ERROR_SUCCESS && status != kCancelled && status != kRequestPending) {
      q.listener->on_browse(q.id, static_cast<int>(status), {});
    }
  } catch (...) {
    // Nothing leaves a callback of the system.
  }
}

std::optional<IpBytes> v6_of(const IP6_ADDRESS* a, DWORD interface_index) {
  IpBytes ip;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), a, 16);
  const bool link_local = ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
  if (link_local && interface_index != 0) {
    char name[IF_MAX_STRING_SIZE + 1] = {};
    if (::if_indextoname(interface_index, name) != nullptr) ip.zone = name;
  }
  return ip;
}

DnssdInstance instance_of(const DNS_SERVICE_INSTANCE& in) {
  DnssdInstance out;
  out.instance = utf8_from_wide_z(in.pszInstanceName);
  out.host_name = utf8_from_wide_z(in.pszHostName);
  if (in.ip4Address != nullptr) {
    IpBytes ip;
    std::memcpy(ip.bytes.data(), in.ip4Address, 4);
    out.addresses.push_back(ip);
  }
  if (in.ip6Address != nullptr) {
    if (auto ip = v6_of(in.ip6Address, in.dwInterfaceIndex)) out.addresses.push_back(*ip);
  }
  out.port = in.wPort;
  if (in.keys != nullptr && in.values != nullptr) {
    for (DWORD i = 0; i < in.dwPropertyCount; ++i) {
      std::string entry = utf8_from_wide_z(in.keys[i]);
      if (in.values[i] != nullptr) {
        entry.push_back('=');
        entry.append(utf8_from_wide_z(in.values[i]));
      }
      out.txt.push_back(std::move(entry));
    }
  }
  return out;
}

class DnsapiDnssd final : public SystemDnssd {
 public:
  DnsapiDnssd(const DnsapiFunctions& functions, std::shared_ptr<DnssdListener> listener)
      : f_(functions), listener_(std::move(listener)) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.functions = f_;
  }

  ~DnsapiDnssd() override {
    std::vector<std::unique_ptr<Query>> running;
    {
      Table& t = table();
      std::lock_guard lock(t.mutex);
      for (auto it = t.queries.begin(); it != t.queries.end();) {
        if (it->second->owner == this) {
          running.push_back(std::move(it->second));
          it = t.queries.erase(it);
        } else {
          ++it;
        }
      }
      t.finished.clear();
    }
    for (auto& q : running) (q->browse ? f_.browse_cancel : f_.resolve_cancel)(q->cancel.get());
  }

  DnsapiDnssd(const DnsapiDnssd&) = delete;
  DnsapiDnssd& operator=(const DnsapiDnssd&) = delete;

  std::expected<void, int> start_browse(uint64_t query, std::string_view type) override {
    cancel(query, true);
    auto q = new_query(query, true, type);
    const uint64_t key = g_next_key.fetch_add(1);
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION2;
    request.InterfaceIndex = 0;
    request.QueryName = q->name.c_str();
    request.pBrowseCallbackV2 = &browse_v2;
    request.pQueryContext = context_of(key);
    return start(key, std::move(q), [&](DNS_SERVICE_CANCEL* handle, bool first) {
      if (!first) {
        // This Windows takes no version-2 requests: version 1 and its callback.
        request.Version = DNS_QUERY_REQUEST_VERSION1;
        request.pBrowseCallback = &browse_v1;
      }
      return f_.browse(&request, handle);
    });
  }

  void cancel_browse(uint64_t query) override { cancel(query, true); }

  std::expected<void, int> start_resolve(uint64_t query, std::string_view instance) override {
    cancel(query, false);
    auto q = new_query(query, false, instance);
    const uint64_t key = g_next_key.fetch_add(1);
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = q->name.data();
    request.pResolveCompletionCallback = &resolve_done;
    request.pQueryContext = context_of(key);
    return start(key, std::move(q), [&](DNS_SERVICE_CANCEL* handle, bool first) {
      return first ? f_.resolve(&request, handle) : DNS_STATUS{kInvalidParameter};
    });
  }

  void cancel_resolve(uint64_t query) override { cancel(query, false); }

 private:
  std::unique_ptr<Query> new_query(uint64_t id, bool browse, std::string_view name) {
    auto q = std::make_unique<Query>();
    q->owner = this;
    q->id = id;
    q->browse = browse;
    q->listener = listener_;
    q->name = wide_from_utf8(name);
    return q;
  }

  // Registers the query, then calls the system (again, once, when it answers
  // that it takes no version-2 requests). The query stays registered only
  // while the system reports it running.
  template <typename Call>
  std::expected<void, int> start(uint64_t key, std::unique_ptr<Query> q, Call call) {
    DNS_SERVICE_CANCEL* handle = q->cancel.get();
    {
      Table& t = table();
      std::lock_guard lock(t.mutex);
      t.finished.clear();
      t.queries.emplace(key, std::move(q));
    }
    DNS_STATUS status = call(handle, true);
    if (status == kInvalidParameter) {
      *handle = DNS_SERVICE_CANCEL{};
      status = call(handle, false);
    }
    if (status == kRequestPending) return {};
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.queries.erase(key);
    return std::unexpected(static_cast<int>(status));
  }

  void cancel(uint64_t id, bool browse) {
    std::unique_ptr<Query> q;
    {
      Table& t = table();
      std::lock_guard lock(t.mutex);
      t.finished.clear();
      for (auto it = t.queries.begin(); it != t.queries.end(); ++it) {
        if (it->second->owner == this && it->second->id == id && it->second->browse == browse) {
          q = std::move(it->second);
          t.queries.erase(it);
          break;
        }
      }
    }
    if (q) (browse ? f_.browse_cancel : f_.resolve_cancel)(q->cancel.get());
  }

  static VOID WINAPI browse_v1(DWORD status, PVOID context, PDNS_RECORD list) {
    browse_records(key_of(context), status, list);
  }

  static VOID WINAPI browse_v2(PVOID context, PDNS_QUERY_RESULT result) {
    if (result == nullptr) return;
    browse_records(key_of(context), static_cast<DWORD>(result->QueryStatus), result->pQueryRecords);
  }

  static VOID WINAPI resolve_done(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    std::optional<DnssdInstance> found;
    try {
      if (status == ERROR_SUCCESS && instance != nullptr) found = instance_of(*instance);
    } catch (...) {
      found.reset();
    }
    if (instance != nullptr) {
      if (auto free = functions_now().free_instance) free(instance);
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.queries.find(key_of(context));
    if (it == t.queries.end() || it->second->browse) return;
    std::unique_ptr<Query> q = std::move(it->second);
    t.queries.erase(it);
    try {
      if (found) q->listener->on_resolve(q->id, 0, std::move(found));
      q->listener->on_resolve(q->id, found ? kDnssdResolveEnded : static_cast<int>(status != 0 ? status : ERROR_NOT_FOUND),
                              std::nullopt);
    } catch (...) {
      // Nothing leaves a callback of the system.
    }
    t.finished.push_back(std::move(q->cancel));
  }

  DnsapiFunctions f_;
  std::shared_ptr<DnssdListener> listener_;
};

}  // namespace

const DnsapiFunctions* load_dnsapi() {
  static const std::optional<DnsapiFunctions> loaded = []() -> std::optional<DnsapiFunctions> {
    HMODULE module = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return std::nullopt;
    DnsapiFunctions f;
    f.browse = function_of<decltype(f.browse)>(module, "DnsServiceBrowse");
    f.browse_cancel = function_of<decltype(f.browse_cancel)>(module, "DnsServiceBrowseCancel");
    f.resolve = function_of<decltype(f.resolve)>(module, "DnsServiceResolve");
    f.resolve_cancel = function_of<decltype(f.resolve_cancel)>(module, "DnsServiceResolveCancel");
    f.free_instance = function_of<decltype(f.free_instance)>(module, "DnsServiceFreeInstance");
    f.free = function_of<decltype(f.free)>(module, "DnsFree");
    if (!f.browse || !f.browse_cancel || !f.resolve || !f.resolve_cancel || !f.free_instance || !f.free) {
      return std::nullopt;  // the library stays loaded: it is the system's
    }
    return f;
  }();
  return loaded ? &*loaded : nullptr;
}

std::unique_ptr<SystemDnssd> open_dnsapi(const DnsapiFunctions& functions, std::shared_ptr<DnssdListener> listener) {
  return std::make_unique<DnsapiDnssd>(functions, std::move(listener));
}

}  // namespace vt::platform::win

namespace vt::platform {

std::expected<std::unique_ptr<SystemDnssd>, std::string> SystemDnssd::open(std::shared_ptr<DnssdListener> listener) {
  const win::DnsapiFunctions* functions = win::load_dnsapi();
  if (functions == nullptr) return std::unexpected(std::string(win::kDnsapiMissing));
  return win::open_dnsapi(*functions, std::move(listener));
}

}  // namespace vt::platform
