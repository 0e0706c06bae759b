#pragma once
// DNS-SD through the system's dnsapi.dll, loaded at run time (Windows 10 and
// later have it; older systems and Wine lack the functions). Internal: the
// tests drive the layer with functions of their own.
#include <windows.h>
#include <windns.h>

#include <expected>
#include <memory>
#include <string>

#include "vt/platform/dnssd.h"

namespace vt::platform::win {

// The six entry points, all or none.
struct DnsapiFunctions {
  decltype(&::DnsServiceBrowse) browse = nullptr;
  decltype(&::DnsServiceBrowseCancel) browse_cancel = nullptr;
  decltype(&::DnsServiceResolve) resolve = nullptr;
  decltype(&::DnsServiceResolveCancel) resolve_cancel = nullptr;
  decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
  decltype(&::DnsFree) free = nullptr;
};

// dnsapi.dll from the system folder only, loaded once and never unloaded;
// null when it or any of the six functions is missing.
const DnsapiFunctions* load_dnsapi();

// The error of `SystemDnssd::open` when the functions are missing.
inline constexpr const char* kDnsapiMissing = "DnsServiceBrowse non c'è in dnsapi.dll";

std::unique_ptr<SystemDnssd> open_dnsapi(const DnsapiFunctions& functions, std::shared_ptr<DnssdListener> listener);

}  // namespace vt::platform::win
