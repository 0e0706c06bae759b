// Decoding throughput of the RFB engine on streams recorded from Xvnc and
// x11vnc, beside libvncclient decoding the same bytes in the same run. Only
// the part after ServerInit is timed, for both.
//
// Two sets of recordings: the small ones of testing/fixtures/rfb (120x90:
// per-rectangle overhead), and 1920x1080 ones made on the first run (a
// photo-like picture, a text desktop and a flat picture, shown on Xvnc and on
// x11vnc over Xvfb, recorded for each encoding at 32 and 16 bits) and kept in
// ./rfb-1080p for later runs. Making them needs Xvnc, Xvfb, x11vnc, python3
// and ImageMagick's convert, and loopback only: run the benchmark inside
// scripts/netns-run. VT_RFB_BENCH_1080P=0 leaves them out.
//
// libvncclient reads the recording through its "vncrec" replay mode (server
// port -1) from an in-memory FILE; a 16-byte zero timestamp goes before each
// server message, as that mode expects. Before timing, each libvncclient
// framebuffer is checked against ours so both decode the same picture. Ours is
// fed in 64 KiB pieces, as a socket hands them over.
//
// "ratio/<name>" runs both alternately, several rounds in one run, and reports
// libvncclient's time over ours (above 1: ours is faster) as min, median and
// max counters; for Raw at 32 bits also memcpy's time over ours
// (memcpy_min/median/max).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern "C" {
#include <rfb/rfbclient.h>
}

#include "peers.h"
#include "vt/rfb/config.h"
#include "vt/rfb/session.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kDir = std::string(VT_SOURCE_DIR) + "/testing/fixtures/rfb/";
constexpr std::size_t kPiece = 64 * 1024;  // what a socket read hands over

struct Recording {
  std::string name;
  bool sixteen_bit = false;
  Bytes stream;
  std::size_t init_end = 0;                // bytes up to and including ServerInit
  std::vector<std::size_t> message_ends;   // end offset of each later server message
  double pixels = 0;                       // pixels decoded (sum of the damage)
  std::vector<uint32_t> screen;            // our final framebuffer
  uint32_t width = 0, height = 0;
  Bytes vncrec;                            // the stream in libvncclient's replay form
};

vt::rfb::RfbSessionSettings settings(bool sixteen_bit) {
  return {"", "", vt::rfb::default_encodings(), true, sixteen_bit};
}

// Finds the message boundaries by feeding one byte at a time, and sums the
// damage the stream produces.
// Trims the stream after its last complete message.
void analyse(Recording& r) {
  vt::rfb::RfbSession s(settings(r.sixteen_bit));
  uint64_t updates = 0;
  for (std::size_t i = 0; i < r.stream.size(); ++i) {
    if (!s.feed(std::span<const uint8_t>(r.stream).subspan(i, 1))) break;
    if (r.init_end == 0 && s.server_info()) r.init_end = i + 1;
    if (s.update_counter() != updates) {
      updates = s.update_counter();
      r.message_ends.push_back(i + 1);
    }
    for (const auto& d : s.framebuffer()->lock()->take_damage()) r.pixels += double(d.width) * d.height;
  }
  if (!r.message_ends.empty()) r.stream.resize(r.message_ends.back());
  auto fb = s.framebuffer()->lock();
  r.width = fb->width();
  r.height = fb->height();
  r.screen.assign(fb->pixels().begin(), fb->pixels().end());
  const char magic[] = "vncLog0.0";
  r.vncrec.assign(magic, magic + 9);
  r.vncrec.insert(r.vncrec.end(), r.stream.begin(), r.stream.begin() + static_cast<std::ptrdiff_t>(r.init_end));
  std::size_t start = r.init_end;
  for (std::size_t end : r.message_ends) {
    r.vncrec.insert(r.vncrec.end(), 16, 0);  // struct timeval, zero: no pacing
    r.vncrec.insert(r.vncrec.end(), r.stream.begin() + static_cast<std::ptrdiff_t>(start),
                    r.stream.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The 1920x1080 recordings ----

constexpr uint16_t kWidth = 1920, kHeight = 1080;

struct Case1080 {
  const char* server;  // "xvnc" or "x11vnc"
  const char* encoding;
  int32_t number;
};
constexpr Case1080 kCases1080[] = {{"xvnc", "raw", 0},      {"xvnc", "rre", 2},   {"xvnc", "hextile", 5},
                                   {"xvnc", "zrle", 16},    {"x11vnc", "zlib", 6}, {"x11vnc", "zrle", 16}};
constexpr const char* kPictures[] = {"photo", "text", "flat"};

std::string name_1080(const Case1080& c, bool sixteen_bit, const std::string& picture) {
  return std::string(c.server) + "-" + c.encoding + (sixteen_bit ? "16" : "32") + "-" + picture;
}

// Text for the text desktop, with ImageMagick's escapes quoted.
std::string desktop_text(const std::string& file) {
  std::string text;
  for (uint8_t ch : read_file(kDir + file)) {
    if (text.size() >= 6000) break;
    if (ch == '%' || ch == '\\') text.push_back(static_cast<char>(ch));
    text.push_back(static_cast<char>(ch));
  }
  return text;
}

// The picture as an RGB file of kWidth x kHeight made by ImageMagick.
bool make_picture(const std::string& picture, const std::string& path) {
  std::vector<std::string> argv{"convert", "-size", "1920x1080"};
  if (picture == "photo") {
    argv.insert(argv.end(), {"-seed", "23", "plasma:fractal", "-blur", "0x1.5"});
  } else if (picture == "text") {
    // A desktop: a panel and two windows of source text.
    argv.insert(argv.end(), {"xc:#2d3e50", "-fill", "#f4f4f0", "-draw", "rectangle 20 40 950 1060", "-draw",
                             "rectangle 970 40 1900 1060", "-fill", "#3465a4", "-draw", "rectangle 20 40 950 62",
                             "-draw", "rectangle 970 40 1900 62", "-fill", "#dddddd", "-draw",
                             "rectangle 0 0 1920 28", "-font", "DejaVu-Sans-Mono", "-pointsize", "13", "-fill",
                             "#202020", "-annotate", "+28+80", desktop_text("README.md"), "-annotate", "+978+80",
                             desktop_text("record.py"), "-fill", "white", "-annotate", "+30+56", "README.md",
                             "-annotate", "+980+56", "record.py", "-fill", "black", "-annotate", "+10+19",
                             "Activities    Terminal    14:32"});
  } else {
    // A few one-colour areas with small rectangles.
    argv.insert(argv.end(), {"xc:#204090", "-fill", "#d0d0c0", "-draw", "rectangle 200 150 1100 800", "-fill",
                             "#309030", "-draw", "rectangle 900 500 1700 1000", "-fill", "#902020", "-draw",
                             "rectangle 1300 100 1800 400", "-fill", "#ffff00", "-draw", "rectangle 250 200 400 260",
                             "-draw", "rectangle 1000 600 1100 640", "-fill", "black", "-draw",
                             "rectangle 0 1040 1920 1080", "-fill", "white", "-draw", "rectangle 10 1048 90 1072"});
  }
  argv.insert(argv.end(), {"-depth", "8", "rgb:" + path});
  return vt::rfb::test::run(argv).has_value() && std::filesystem::file_size(path) == 3u * kWidth * kHeight;
}

// What the server at `port` sends a session of ours that asks for one
// encoding, up to the update after which our framebuffer shows `expected`
// (the session asks for the next update after each one, as a viewer does).
std::optional<Bytes> record_stream(uint16_t port, int32_t encoding, bool sixteen_bit,
                                   const std::vector<uint8_t>& expected) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  vt::rfb::RfbSession s({"", "", {encoding}, true, sixteen_bit});
  Bytes got, piece(kPiece);
  uint64_t updates = 0;
  std::optional<Bytes> result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    const Bytes out = s.take_output();
    if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, piece.data(), piece.size(), 0);
    if (n <= 0) break;
    got.insert(got.end(), piece.begin(), piece.begin() + n);
    if (!s.feed(std::span<const uint8_t>(piece.data(), static_cast<std::size_t>(n)))) break;
    if (s.update_counter() != updates) {
      updates = s.update_counter();
      if (vt::rfb::test::framebuffer_rgb(s.framebuffer()).rgb == expected) result = std::move(got);
    }
  }
  close(fd);
  return result;
}

// Records every 1920x1080 case missing from `dir`; false when a server or
// tool is missing or a recording fails.
bool make_recordings_1080(const std::string& dir) {
  namespace test = vt::rfb::test;
  for (const char* tool : {"Xvnc", "Xvfb", "x11vnc", "python3", "convert"})
    if (!test::have_program(tool)) {
      std::fprintf(stderr, "1920x1080 recordings left out: %s is missing\n", tool);
      return false;
    }
  std::filesystem::create_directories(dir);
  for (const std::string picture : kPictures) {
    for (const char* server : {"xvnc", "x11vnc"}) {
      bool missing = false;
      for (const Case1080& c : kCases1080)
        for (bool sixteen : {false, true})
          missing |= c.server == std::string(server) && !std::filesystem::exists(dir + "/" + name_1080(c, sixteen, picture) + ".s2c");
      if (!missing) continue;
      const std::string file = test::temp_dir() + "/" + picture + ".rgb";
      if (!make_picture(picture, file)) {
        std::fprintf(stderr, "1920x1080 recordings left out: convert failed for the %s picture\n", picture.c_str());
        return false;
      }
      const bool xvnc = server == std::string("xvnc");
      auto peer = xvnc ? test::VncPeer::xvnc({kWidth, kHeight, "", file}) : test::VncPeer::x11vnc(kWidth, kHeight, 8, file);
      if (!peer) {
        std::fprintf(stderr, "1920x1080 recordings left out: %s did not start\n", server);
        return false;
      }
      const std::vector<uint8_t> rgb = peer->grab();
      for (const Case1080& c : kCases1080) {
        if (c.server != std::string(server)) continue;
        for (bool sixteen : {false, true}) {
          const std::string name = name_1080(c, sixteen, picture);
          const std::string path = dir + "/" + name + ".s2c";
          if (std::filesystem::exists(path)) continue;
          auto stream = record_stream(peer->port, c.number, sixteen, sixteen ? test::rgb565_expected(rgb, xvnc) : rgb);
          if (!stream) {
            std::fprintf(stderr, "1920x1080 recordings left out: recording %s failed\n", name.c_str());
            return false;
          }
          std::ofstream(path + ".part", std::ios::binary)
              .write(reinterpret_cast<const char*>(stream->data()), static_cast<std::streamsize>(stream->size()));
          std::filesystem::rename(path + ".part", path);
          std::fprintf(stderr, "recorded %s (%zu bytes)\n", name.c_str(), stream->size());
        }
      }
    }
  }
  return true;
}

std::vector<Recording>& recordings() {
  static std::vector<Recording> all = [] {
    std::vector<Recording> out;
    std::ifstream f(kDir + "manifest.json");
    auto manifest = nlohmann::json::parse(f);
    for (const auto& m : manifest["recordings"]) {
      Recording r;
      r.name = m["name"];
      r.sixteen_bit = m["pixel_format"] == "rgb565";
      r.stream = read_file(kDir + r.name + ".s2c");
      analyse(r);
      out.push_back(std::move(r));
    }
    const char* want = std::getenv("VT_RFB_BENCH_1080P");
    const std::string dir = "rfb-1080p";
    if ((want == nullptr || std::string(want) != "0") && make_recordings_1080(dir)) {
      for (const Case1080& c : kCases1080)
        for (bool sixteen : {false, true})
          for (const std::string picture : kPictures) {
            Recording r;
            r.name = name_1080(c, sixteen, picture);
            r.sixteen_bit = sixteen;
            r.stream = read_file(dir + "/" + r.name + ".s2c");
            analyse(r);
            out.push_back(std::move(r));
          }
    }
    return out;
  }();
  return all;
}

void quiet(const char*, ...) {}

// A libvncclient client positioned after ServerInit, reading `r` from memory.
struct VncClient {
  rfbClient* client = nullptr;
  FILE* file = nullptr;
  std::string path;

  explicit VncClient(const Recording& r, const std::string& file_path) : path(file_path) {
    client = r.sixteen_bit ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
    rfbPixelFormat& f = client->format;
    if (r.sixteen_bit) {
      f.bitsPerPixel = 16, f.depth = 16, f.redMax = 31, f.greenMax = 63, f.blueMax = 31;
      f.redShift = 11, f.greenShift = 5, f.blueShift = 0;
    } else {
      f.bitsPerPixel = 32, f.depth = 24, f.redMax = 255, f.greenMax = 255, f.blueMax = 255;
      f.redShift = 16, f.greenShift = 8, f.blueShift = 0;
    }
    f.bigEndian = 0;
    f.trueColour = 1;
    client->serverHost = strdup(path.c_str());
    client->serverPort = -1;
    if (!ConnectToRFBServer(client, client->serverHost, -1)) std::abort();
    // Swap the unbuffered file for an in-memory one, past the magic.
    file = fmemopen(const_cast<uint8_t*>(r.vncrec.data()), r.vncrec.size(), "rb");
    std::fseek(file, 9, SEEK_SET);
    std::fclose(client->vncRec->file);
    client->vncRec->file = file;
    client->vncRec->doNotSleep = TRUE;
    if (!InitialiseRFBConnection(client)) std::abort();
    client->width = client->si.framebufferWidth;
    client->height = client->si.framebufferHeight;
    if (!client->MallocFrameBuffer(client)) std::abort();
    SetFormatAndEncodings(client);
  }
  bool run(std::size_t messages) {
    for (std::size_t i = 0; i < messages; ++i)
      if (!HandleRFBServerMessage(client)) return false;
    return true;
  }
  ~VncClient() {
    if (client->vncRec) {
      std::fclose(client->vncRec->file);
      std::free(client->vncRec);
      client->vncRec = nullptr;
    }
    std::free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
  }
  // The framebuffer as 0xFFRRGGBB values, 16-bit pixels expanded as ours.
  std::vector<uint32_t> screen(bool sixteen_bit) const {
    std::vector<uint32_t> out(std::size_t(client->width) * client->height);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (sixteen_bit) {
        uint32_t v = client->frameBuffer[2 * i] | (uint32_t(client->frameBuffer[2 * i + 1]) << 8);
        uint32_t r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
        out[i] = 0xFF000000u | ((r5 * 8 + r5 / 4) << 16) | ((g6 * 4 + g6 / 16) << 8) | (b5 * 8 + b5 / 4);
      } else {
        const uint8_t* p = client->frameBuffer + 4 * i;
        out[i] = 0xFF000000u | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
      }
    }
    return out;
  }
};

std::string temp_path(const Recording& r) { return "/tmp/vt-rfb-bench-" + r.name + ".vncrec"; }

bool feed_pieces(vt::rfb::RfbSession& s, std::span<const uint8_t> bytes) {
  for (std::size_t off = 0; off < bytes.size(); off += kPiece)
    if (!s.feed(bytes.subspan(off, std::min(kPiece, bytes.size() - off)))) return false;
  return true;
}

void bench_vantrel(benchmark::State& state, const Recording* r) {
  std::span<const uint8_t> init(r->stream.data(), r->init_end);
  std::span<const uint8_t> rest = std::span<const uint8_t>(r->stream).subspan(r->init_end);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<vt::rfb::RfbSession>(settings(r->sixteen_bit));
    if (!s->feed(init)) state.SkipWithError("handshake failed");
    state.ResumeTiming();
    if (!feed_pieces(*s, rest)) state.SkipWithError("decode failed");
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["Mpx/s"] = benchmark::Counter(r->pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Whether libvncclient decodes `r` (written at `path`) to our picture; else
// the benchmark is skipped with the reason.
bool same_picture(benchmark::State& state, const Recording& r, const std::string& path) {
  VncClient check(r, path);
  if (!check.run(r.message_ends.size())) {
    state.SkipWithError("libvncclient failed on the recording");
    return false;
  }
  if (check.client->width != int(r.width) || check.screen(r.sixteen_bit) != r.screen) {
    state.SkipWithError("libvncclient decoded another picture");
    return false;
  }
  return true;
}

// The recording in a file for libvncclient, once its picture is checked
// against ours; none (the file removed, the run skipped) when it differs.
std::optional<std::string> written_recording(benchmark::State& state, const Recording& r) {
  std::string path = temp_path(r);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(r.vncrec.data()), static_cast<std::streamsize>(r.vncrec.size()));
  }
  if (!same_picture(state, r, path)) {
    std::remove(path.c_str());
    return std::nullopt;
  }
  return path;
}

void bench_libvncclient(benchmark::State& state, const Recording* r) {
  const std::optional<std::string> written = written_recording(state, *r);
  if (!written) return;
  const std::string& path = *written;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<VncClient>(*r, path);
    state.ResumeTiming();
    if (!c->run(r->message_ends.size())) state.SkipWithError("decode failed");
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  std::remove(path.c_str());
  state.counters["Mpx/s"] = benchmark::Counter(r->pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}


// Seconds for `reps` decodes of the part after ServerInit, set-up not counted.
template <typename Make, typename Run>
double timed(int reps, Make&& make, Run&& run) {
  double total = 0;
  for (int i = 0; i < reps; ++i) {
    auto c = make();
    auto t0 = std::chrono::steady_clock::now();
    if (!run(*c)) return -1;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total;
}

void bench_ratio(benchmark::State& state, const Recording* r) {
  const std::optional<std::string> written = written_recording(state, *r);
  if (!written) return;
  const std::string& path = *written;
  std::span<const uint8_t> init(r->stream.data(), r->init_end);
  std::span<const uint8_t> rest = std::span<const uint8_t>(r->stream).subspan(r->init_end);
  auto ours = [&] {
    auto s = std::make_unique<vt::rfb::RfbSession>(settings(r->sixteen_bit));
    (void)s->feed(init);
    return s;
  };
  auto theirs = [&] { return std::make_unique<VncClient>(*r, path); };
  // Enough repetitions for about 20 ms a side per round.
  const double one = timed(1, ours, [&](vt::rfb::RfbSession& s) { return feed_pieces(s, rest); });
  const int reps = std::max(1, static_cast<int>(0.02 / std::max(one, 1e-6)));
  // For Raw at 32 bits, also memcpy of the same bytes into a buffer already
  // touched (as our framebuffer is): memcpy's time over ours.
  const bool raw32 = r->name.find("raw32") != std::string::npos;
  Bytes copy(raw32 ? rest.size() : 0, 1);
  auto copy_bytes = [&] {
    std::memcpy(copy.data(), rest.data(), rest.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    return true;
  };
  auto nothing = [] { return std::make_unique<int>(0); };
  std::vector<double> ratios, of_memcpy;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      double a = timed(reps, ours, [&](vt::rfb::RfbSession& s) { return feed_pieces(s, rest); });
      double b = timed(reps, theirs, [&](VncClient& c) { return c.run(r->message_ends.size()); });
      if (a <= 0 || b <= 0) {
        state.SkipWithError("decode failed");
        break;
      }
      ratios.push_back(b / a);
      if (raw32) of_memcpy.push_back(timed(reps, nothing, [&](int&) { return copy_bytes(); }) / a);
    }
  }
  std::remove(path.c_str());
  auto report = [&](std::vector<double>& v, const std::string& prefix) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[prefix + "min"] = v.front();
    state.counters[prefix + "median"] = v[v.size() / 2];
    state.counters[prefix + "max"] = v.back();
  };
  report(ratios, "");
  report(of_memcpy, "memcpy_");
}

[[maybe_unused]] const bool registered = [] {
  rfbClientLog = quiet;
  rfbClientErr = quiet;
  for (const Recording& r : recordings()) {
    benchmark::RegisterBenchmark(("vantrel/" + r.name).c_str(), bench_vantrel, &r);
    benchmark::RegisterBenchmark(("libvncclient/" + r.name).c_str(), bench_libvncclient, &r);
    benchmark::RegisterBenchmark(("ratio/" + r.name).c_str(), bench_ratio, &r)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
