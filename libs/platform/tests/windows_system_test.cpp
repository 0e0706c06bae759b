// The Windows forms of Explorer's "show in folder", the screen metrics and
// DNS-SD, against the system (Wine in the cross-build's test run) and, for
// dnsapi's callbacks, against functions of our own. On Linux this file holds
// no test.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "../src/win/dnsapi.h"
#include "vt/platform/downloads.h"
#include "vt/platform/screen.h"
#include "vt/testing/wait.h"
#include "wine_host.h"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;
using vt::testing::wait_until;

// The visible top-level windows whose title holds `part`.
std::vector<HWND> windows_titled(const std::wstring& part) {
  // Carries the title fragment into the EnumWindows callback and collects its matches; it travels
  // through the LPARAM because the callback is a captureless lambda turned into a plain function
  // pointer.
  struct Search {
    std::wstring part;
    std::vector<HWND> found;
  } search{part, {}};
  ::EnumWindows(
      [](HWND w, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        // Titles are read into 512 wide characters, so a longer title is cut and a fragment past
        // that point is not found; an untitled window gives a length of 0 and is skipped.
        wchar_t title[512] = {};
        if (::IsWindowVisible(w) && ::GetWindowTextW(w, title, 512) > 0 &&
            std::wstring(title).find(s->part) != std::wstring::npos) {
          s->found.push_back(w);
        }
        // Returning TRUE keeps the enumeration going, so every matching top-level window is
        // collected, not just the first.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST(WindowsDownloads, ShowInFolderOpensExplorerOnTheFilesFolder) {
  // Names that a command line would split or misread.
  const fs::path dir = fs::temp_directory_path() / L"vt reveal, \u00e8 & x";
  // Passing an error_code keeps create_directories and remove_all from throwing; a failure here
  // shows up later as a missing Explorer window.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / L"report ,final; (2).txt";
  std::ofstream(file) << "x";

  // The completion may come from another thread; the promise carries its answer back, and
  // std::nullopt is the answer for success.
  std::promise<std::optional<std::string>> answer;
  reveal_in_file_manager(file, [&](std::optional<std::string> why) { answer.set_value(std::move(why)); });
  auto done = answer.get_future();
  // Bounded at 60 seconds so a completion that never comes fails the test instead of hanging it.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::nullopt);
  // Explorer's window names the folder. It is closed again, so that no
  // Explorer outlives the test.
  const std::wstring title = L"vt reveal, \u00e8 & x";
  EXPECT_TRUE(wait_until([&] { return !windows_titled(title).empty(); })) << "no Explorer window on the folder";
  // Posted rather than sent, so this thread does not wait on Explorer's window procedure; the next
  // wait checks that every such window is gone.
  for (HWND w : windows_titled(title)) ::PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return windows_titled(title).empty(); }));
  fs::remove_all(dir, ec);
}

TEST(WindowsScreen, WorkAreaAndDpiComeFromTheSystem) {
  // The metrics are compared with the same system calls the test makes itself, so the test holds
  // whatever screen Wine presents.
  const ScreenMetrics m = primary_screen_metrics();
  ASSERT_TRUE(m.work_area);
  RECT r{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0));
  EXPECT_EQ(*m.work_area, (WorkArea{r.left, r.top, r.right, r.bottom}));
  EXPECT_GT(m.work_area->right - m.work_area->left, 0);
  // GetDpiForSystem gives an integer; the metrics keep it as a float, so the two are equal only
  // after the cast.
  EXPECT_EQ(m.dpi, static_cast<float>(::GetDpiForSystem()));
}

// --- DNS-SD ---------------------------------------------------------------

class Recorder final : public DnssdListener {
 public:
  // The callbacks come from other threads, so each append is taken under the mutex; the tests read
  // the vectors only after those threads are joined.
  void on_browse(uint64_t query, int status, std::vector<DnssdRecord> records) override {
    std::lock_guard lock(mutex);
    browses.push_back({query, status, std::move(records)});
  }
  void on_resolve(uint64_t query, int status, std::optional<DnssdInstance> instance) override {
    std::lock_guard lock(mutex);
    resolves.push_back({query, status, std::move(instance)});
  }
  struct Browse {
    uint64_t query;
    int status;
    std::vector<DnssdRecord> records;
  };
  struct Resolve {
    uint64_t query;
    int status;
    std::optional<DnssdInstance> instance;
  };
  std::mutex mutex;
  std::vector<Browse> browses;
  std::vector<Resolve> resolves;
};

// dnsapi as a test double: it keeps what it was asked, answers as told, and
// lets the test call the callbacks as dnsapi's threads would.
struct FakeDnsapi {
  std::mutex mutex;
  // Holds every version asked for, including a refused one, while browses and names hold only the
  // requests that were accepted.
  std::vector<ULONG> browse_versions;
  bool refuse_version2 = false;
  // The status each fake call returns unless a test changes it; SetUp restores it before each
  // test.
  DNS_STATUS browse_status = 9506;
  DNS_STATUS resolve_status = 9506;
  std::vector<DNS_SERVICE_BROWSE_REQUEST> browses;
  std::vector<DNS_SERVICE_RESOLVE_REQUEST> resolves;
  std::vector<std::wstring> names;
  int browse_cancels = 0, resolve_cancels = 0, lists_freed = 0, instances_freed = 0;
};
FakeDnsapi g_fake;

DNS_STATUS WINAPI fake_browse(PDNS_SERVICE_BROWSE_REQUEST request, PDNS_SERVICE_CANCEL) {
  std::lock_guard lock(g_fake.mutex);
  g_fake.browse_versions.push_back(request->Version);
  // A refused version 2 request returns 87 and is not kept, so the code under test must retry; the
  // fallback test expects version 1 to follow.
  if (request->Version == DNS_QUERY_REQUEST_VERSION2 && g_fake.refuse_version2) return 87;
  // The request is copied whole so the test can later call its callback with its context, as
  // dnsapi would.
  g_fake.browses.push_back(*request);
  // The name is copied into a wstring because the request's string need not outlive the call.
  g_fake.names.emplace_back(request->QueryName);
  return g_fake.browse_status;
}
DNS_STATUS WINAPI fake_browse_cancel(PDNS_SERVICE_CANCEL) {
  std::lock_guard lock(g_fake.mutex);
  ++g_fake.browse_cancels;
  return 0;
}
DNS_STATUS WINAPI fake_resolve(PDNS_SERVICE_RESOLVE_REQUEST request, PDNS_SERVICE_CANCEL) {
  std::lock_guard lock(g_fake.mutex);
  g_fake.resolves.push_back(*request);
  g_fake.names.emplace_back(request->QueryName);
  return g_fake.resolve_status;
}
DNS_STATUS WINAPI fake_resolve_cancel(PDNS_SERVICE_CANCEL) {
  std::lock_guard lock(g_fake.mutex);
  ++g_fake.resolve_cancels;
  return 0;
}
VOID WINAPI fake_free_instance(PDNS_SERVICE_INSTANCE) {
  std::lock_guard lock(g_fake.mutex);
  ++g_fake.instances_freed;
}
VOID WINAPI fake_free(PVOID, DNS_FREE_TYPE type) {
  std::lock_guard lock(g_fake.mutex);
  // Only record lists are counted, so lists_freed tells how many browse answers were handed back
  // to be freed.
  if (type == DnsFreeRecordList) ++g_fake.lists_freed;
}

win::DnsapiFunctions fake_functions() {
  // The order has to match the members of win::DnsapiFunctions, since this is aggregate
  // initialisation.
  return {fake_browse, fake_browse_cancel, fake_resolve, fake_resolve_cancel, fake_free_instance, fake_free};
}

class WindowsDnssd : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_fake is one global shared by every test, so SetUp clears it under its mutex and the counts
    // start at zero for each test.
    std::lock_guard lock(g_fake.mutex);
    g_fake.browse_versions.clear();
    g_fake.browses.clear();
    g_fake.resolves.clear();
    g_fake.names.clear();
    g_fake.refuse_version2 = false;
    g_fake.browse_status = g_fake.resolve_status = 9506;
    g_fake.browse_cancels = g_fake.resolve_cancels = g_fake.lists_freed = g_fake.instances_freed = 0;
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Built after recorder because members are initialised in declaration order; each test gets a
  // fresh instance over the fake functions.
  std::unique_ptr<SystemDnssd> dnssd = win::open_dnsapi(fake_functions(), recorder);
};

// Runs on a thread of its own, as dnsapi's callbacks do.
template <typename F>
void from_another_thread(F f) {
  // Joining makes the callback finish before the test reads the recorder, so no waiting is needed
  // afterwards.
  std::thread(f).join();
}

// The name pointer is stored, not copied, so the string it points to must outlive the record.
DNS_RECORDW record(WORD type, const wchar_t* name, DWORD ttl) {
  DNS_RECORDW r{};
  r.pName = const_cast<PWSTR>(name);
  r.wType = type;
  r.dwTtl = ttl;
  return r;
}

TEST_F(WindowsDnssd, WithoutTheFunctionsOpeningSaysSo) {
  // Opening can fail this way only where dnsapi lacks the DNS-SD functions; where it has them, the
  // test is skipped.
  if (win::load_dnsapi() != nullptr) GTEST_SKIP() << "this system has dnsapi's DNS-SD";
  auto opened = SystemDnssd::open(recorder);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "DnsServiceBrowse non c'\xC3\xA8 in dnsapi.dll");
}

// An IPv4 address: the flag false, then the four bytes, with the remaining bytes left empty.
IpBytes v4_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IpBytes{false, {a, b, c, d}, {}}; }

TEST_F(WindowsDnssd, BrowseAnswersKeepPointerSrvTxtAndAddressRecords) {
  // The query number 7 is what the recorder sees in every answer to this browse.
  ASSERT_TRUE(dnssd->start_browse(7, "_selka._udp.local"));
  ASSERT_EQ(g_fake.browses.size(), 1u);
  EXPECT_EQ(g_fake.browses[0].Version, static_cast<ULONG>(DNS_QUERY_REQUEST_VERSION2));
  EXPECT_EQ(g_fake.names[0], L"_selka._udp.local");
  const DNS_SERVICE_BROWSE_REQUEST request = g_fake.browses[0];

  // An answer that describes an instance whole, as dnsapi lists it, with a
  // record of a type DNS-SD does not use (CNAME) among them.
  const wchar_t* instance = L"Studio Mac \u00e8._selka._udp.local";
  DNS_RECORDW ptr = record(DNS_TYPE_PTR, L"_selka._udp.local", 120);
  ptr.Data.PTR.pNameHost = const_cast<PWSTR>(instance);
  DNS_RECORDW srv = record(DNS_TYPE_SRV, instance, 120);
  srv.Data.SRV.pNameTarget = const_cast<PWSTR>(L"studio.local");
  srv.Data.SRV.wPort = 5960;
  srv.Data.SRV.wPriority = 3;
  srv.Data.SRV.wWeight = 4;
  // A TXT record's array runs past its declared single entry: three strings,
  // the last one null.
  struct {
    DNS_RECORDW r;
    // DNS_TXT_DATAW declares room for one string pointer; these four pointers after the record
    // give space for the extra entries the array runs into.
    PWSTR room[4];
  } txt{};
  txt.r = record(DNS_TYPE_TEXT, instance, 4500);
  txt.r.Data.TXT.dwStringCount = 3;
  // The array is reached through offsetof and byte arithmetic, so writing entries 1 and 2 does not
  // index past the declared one-entry bound.
  PWSTR* strings = reinterpret_cast<PWSTR*>(reinterpret_cast<std::byte*>(&txt.r.Data.TXT) +
                                            offsetof(DNS_TXT_DATAW, pStringArray));
  strings[0] = const_cast<PWSTR>(L"p=mac");
  strings[1] = const_cast<PWSTR>(L"n=\u00fc");
  // With a count of 3, this null entry comes out as an empty third string, "", in the expected TXT
  // record.
  strings[2] = nullptr;
  // A CNAME is not kept: the expected list has no entry for it.
  DNS_RECORDW cname = record(DNS_TYPE_CNAME, L"alias.local", 120);
  cname.Data.CNAME.pNameHost = const_cast<PWSTR>(L"studio.local");
  DNS_RECORDW a = record(DNS_TYPE_A, L"studio.local", 120);
  const uint8_t a_bytes[4] = {192, 168, 1, 20};
  std::memcpy(&a.Data.A.IpAddress, a_bytes, 4);
  // A TTL of 0 is kept as it is in the expected address record.
  DNS_RECORDW aaaa = record(DNS_TYPE_AAAA, L"studio.local", 0);
  aaaa.Data.AAAA.Ip6Address.IP6Byte[0] = 0xfe;
  aaaa.Data.AAAA.Ip6Address.IP6Byte[1] = 0x80;
  aaaa.Data.AAAA.Ip6Address.IP6Byte[15] = 7;
  // A record with a null owner and a null target becomes an owner of "" and a pointer to "".
  DNS_RECORDW nameless = record(DNS_TYPE_PTR, nullptr, 1);
  nameless.Data.PTR.pNameHost = nullptr;
  ptr.pNext = &srv;
  srv.pNext = &txt.r;
  txt.r.pNext = &cname;
  cname.pNext = &a;
  a.pNext = &aaaa;
  aaaa.pNext = &nameless;
  DNS_QUERY_RESULT result{};
  result.QueryStatus = 0;
  // The whole chain runs ptr, srv, txt, cname, a, aaaa, nameless, linked by pNext.
  result.pQueryRecords = reinterpret_cast<PDNS_RECORD>(&ptr);
  from_another_thread([&] { request.pBrowseCallbackV2(request.pQueryContext, &result); });
  // Records with an error status are still records.
  DNS_RECORDW late = record(DNS_TYPE_PTR, L"_selka._udp.local", 0);
  late.Data.PTR.pNameHost = const_cast<PWSTR>(instance);
  DNS_QUERY_RESULT with_error{};
  with_error.QueryStatus = 1460;
  with_error.pQueryRecords = reinterpret_cast<PDNS_RECORD>(&late);
  from_another_thread([&] { request.pBrowseCallbackV2(request.pQueryContext, &with_error); });
  // An error with no records is reported; the statuses of a running or
  // cancelled browse are not.
  for (DNS_STATUS status : {DNS_STATUS{9506}, DNS_STATUS{1223}, DNS_STATUS{0}, DNS_STATUS{1460}}) {
    DNS_QUERY_RESULT empty{};
    empty.QueryStatus = status;
    from_another_thread([&] { request.pBrowseCallbackV2(request.pQueryContext, &empty); });
  }
  from_another_thread([&] { request.pBrowseCallbackV2(request.pQueryContext, nullptr); });

  const std::string utf8_instance = "Studio Mac \xC3\xA8._selka._udp.local";
  IpBytes v6;
  v6.v6 = true;
  v6.bytes[0] = 0xfe;
  v6.bytes[1] = 0x80;
  v6.bytes[15] = 7;
  const std::vector<DnssdRecord> whole = {
      {"_selka._udp.local", 120, DnssdRecord::Ptr{utf8_instance}},
      {utf8_instance, 120, DnssdRecord::Srv{"studio.local", 5960}},
      {utf8_instance, 4500, DnssdRecord::Txt{{"p=mac", "n=\xC3\xBC", ""}}},
      {"studio.local", 120, DnssdRecord::Address{v4_bytes(192, 168, 1, 20)}},
      {"studio.local", 0, DnssdRecord::Address{v6}},
      {"", 1, DnssdRecord::Ptr{""}},
  };
  // Three answers: the full list, the late record with its error status reported as 0, and the
  // empty 1460 failure.
  ASSERT_EQ(recorder->browses.size(), 3u);
  EXPECT_EQ(recorder->browses[0].query, 7u);
  EXPECT_EQ(recorder->browses[0].status, 0);
  ASSERT_EQ(recorder->browses[0].records.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_TRUE(recorder->browses[0].records[i] == whole[i]) << "record " << i << " of " << recorder->browses[0].records[i].owner;
  }
  EXPECT_TRUE(recorder->browses[1].records ==
              (std::vector<DnssdRecord>{{"_selka._udp.local", 0, DnssdRecord::Ptr{utf8_instance}}}));
  EXPECT_EQ(recorder->browses[1].status, 0);
  EXPECT_EQ(recorder->browses[2].status, 1460);
  EXPECT_TRUE(recorder->browses[2].records.empty());
  // Two lists are freed, one for each answer that carried records; the empty and null results free
  // nothing.
  EXPECT_EQ(g_fake.lists_freed, 2);

  // Once cancelled, a late answer is dropped.
  dnssd->cancel_browse(7);
  EXPECT_EQ(g_fake.browse_cancels, 1);
  from_another_thread([&] { request.pBrowseCallbackV2(request.pQueryContext, &result); });
  EXPECT_EQ(recorder->browses.size(), 3u);
  // The dropped late answer is not reported, but its list is still freed, which brings the count
  // from 2 to 3.
  EXPECT_EQ(g_fake.lists_freed, 3);
}

TEST_F(WindowsDnssd, ASystemWithoutVersion2RequestsIsBrowsedWithVersion1) {
  g_fake.refuse_version2 = true;
  ASSERT_TRUE(dnssd->start_browse(1, "_rfb._tcp.local"));
  // The first attempt uses version 2 and, once refused, the retry uses version 1, so exactly two
  // calls are recorded.
  EXPECT_EQ(g_fake.browse_versions, (std::vector<ULONG>{DNS_QUERY_REQUEST_VERSION2, DNS_QUERY_REQUEST_VERSION1}));
  ASSERT_EQ(g_fake.browses.size(), 1u);
  const DNS_SERVICE_BROWSE_REQUEST request = g_fake.browses[0];
  DNS_RECORDW ptr = record(DNS_TYPE_PTR, L"_rfb._tcp.local", 0);
  ptr.Data.PTR.pNameHost = const_cast<PWSTR>(L"Old._rfb._tcp.local");
  // A version 1 browse answers through pBrowseCallback, which takes the status as its first
  // argument and the records directly.
  from_another_thread([&] { request.pBrowseCallback(0, request.pQueryContext, reinterpret_cast<PDNS_RECORD>(&ptr)); });
  ASSERT_EQ(recorder->browses.size(), 1u);
  EXPECT_TRUE(recorder->browses[0].records ==
              (std::vector<DnssdRecord>{{"_rfb._tcp.local", 0, DnssdRecord::Ptr{"Old._rfb._tcp.local"}}}));

  // A browse the system doesn't start is the system's status.
  g_fake.refuse_version2 = false;
  g_fake.browse_status = 5;
  // When the system's start call returns a non-zero status, start_browse gives that status back as
  // its error, here 5.
  EXPECT_EQ(dnssd->start_browse(2, "_x._tcp.local").error(), 5);
}

TEST_F(WindowsDnssd, AResolveAnswersOnceAndThenEnds) {
  ASSERT_TRUE(dnssd->start_resolve(9, "Studio._selka._udp.local"));
  ASSERT_EQ(g_fake.resolves.size(), 1u);
  // A resolve is always asked for with a version 1 request.
  EXPECT_EQ(g_fake.resolves[0].Version, static_cast<ULONG>(DNS_QUERY_REQUEST_VERSION1));
  const DNS_SERVICE_RESOLVE_REQUEST request = g_fake.resolves[0];

  IP4_ADDRESS v4 = 0;
  const uint8_t v4_bytes[4] = {192, 168, 1, 20};
  std::memcpy(&v4, v4_bytes, 4);
  IP6_ADDRESS v6{};
  v6.IP6Byte[0] = 0xfd;
  v6.IP6Byte[15] = 1;
  PWSTR keys[] = {const_cast<PWSTR>(L"p"), const_cast<PWSTR>(L"flag")};
  // A null value makes the property come out as its key alone: "flag" rather than "flag=".
  PWSTR values[] = {const_cast<PWSTR>(L"mac"), nullptr};
  DNS_SERVICE_INSTANCE instance{};
  instance.pszInstanceName = const_cast<PWSTR>(L"Studio._selka._udp.local");
  instance.pszHostName = const_cast<PWSTR>(L"studio.local");
  instance.ip4Address = &v4;
  instance.ip6Address = &v6;
  instance.wPort = 5899;
  instance.dwPropertyCount = 2;
  instance.keys = keys;
  instance.values = values;
  from_another_thread([&] { request.pResolveCompletionCallback(0, request.pQueryContext, &instance); });
  // A second completion for the same query finds nothing.
  from_another_thread([&] { request.pResolveCompletionCallback(0, request.pQueryContext, &instance); });

  ASSERT_EQ(recorder->resolves.size(), 2u);
  EXPECT_EQ(recorder->resolves[0].query, 9u);
  EXPECT_EQ(recorder->resolves[0].status, 0);
  ASSERT_TRUE(recorder->resolves[0].instance);
  const DnssdInstance& got = *recorder->resolves[0].instance;
  EXPECT_EQ(got.instance, "Studio._selka._udp.local");
  EXPECT_EQ(got.host_name, "studio.local");
  ASSERT_EQ(got.addresses.size(), 2u);
  EXPECT_EQ(got.addresses[0], (IpBytes{false, {192, 168, 1, 20}}));
  EXPECT_TRUE(got.addresses[1].v6);
  EXPECT_EQ(got.addresses[1].bytes[0], 0xfd);
  EXPECT_EQ(got.port, 5899);
  EXPECT_EQ(got.txt, (std::vector<std::string>{"p=mac", "flag"}));
  EXPECT_EQ(recorder->resolves[1].status, kDnssdResolveEnded);
  EXPECT_FALSE(recorder->resolves[1].instance);
  EXPECT_EQ(g_fake.instances_freed, 2);

  // A failed resolve ends with its status; a cancelled one says nothing more.
  ASSERT_TRUE(dnssd->start_resolve(10, "Gone._selka._udp.local"));
  const DNS_SERVICE_RESOLVE_REQUEST failing = g_fake.resolves[1];
  // A failure arrives with a status and no instance, and the recorder receives that status as it
  // stands.
  from_another_thread([&] { failing.pResolveCompletionCallback(1460, failing.pQueryContext, nullptr); });
  ASSERT_EQ(recorder->resolves.size(), 3u);
  EXPECT_EQ(recorder->resolves[2].status, 1460);
  ASSERT_TRUE(dnssd->start_resolve(11, "Late._selka._udp.local"));
  const DNS_SERVICE_RESOLVE_REQUEST late = g_fake.resolves[2];
  dnssd->cancel_resolve(11);
  EXPECT_EQ(g_fake.resolve_cancels, 1);
  // The completion after cancel_resolve is dropped, so the count stays at 3.
  from_another_thread([&] { late.pResolveCompletionCallback(0, late.pQueryContext, &instance); });
  EXPECT_EQ(recorder->resolves.size(), 3u);
}

TEST_F(WindowsDnssd, ClosingCancelsWhatIsRunning) {
  ASSERT_TRUE(dnssd->start_browse(1, "_selka._udp.local"));
  ASSERT_TRUE(dnssd->start_resolve(2, "A._selka._udp.local"));
  const DNS_SERVICE_BROWSE_REQUEST request = g_fake.browses[0];
  // Destroying the object cancels the running browse and resolve once each; a failure that arrives
  // afterwards is not reported.
  dnssd.reset();
  EXPECT_EQ(g_fake.browse_cancels, 1);
  EXPECT_EQ(g_fake.resolve_cancels, 1);
  DNS_QUERY_RESULT failed{};
  failed.QueryStatus = 1460;
  from_another_thread([&] { request.pBrowseCallbackV2(request.pQueryContext, &failed); });
  EXPECT_TRUE(recorder->browses.empty());
}

}  // namespace
}  // namespace vt::platform
#endif
