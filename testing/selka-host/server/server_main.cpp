// selka-host: the Selka test host as a program, for end-to-end tests and for
// trying the viewer by hand on this machine. Serves one loopback address.
//
// usage: selka-host [--bind ADDR] [--port N] [--key HEX64] [--unpaired]
//                   [--pairings FILE] [--decline-pairing] [--refuse REASON] [--video none|still|moving]
//                   [--size WxH] [--fps N] [--prepared] [--parity GROUPS] [--444] [--tone] [--no-clipboard-echo]
//                   [--send-file PATH] [--send-file-as NAME] [--clipboard-image PNG] [--pad-handshake BYTES] [--noise] [--one-client]
//                   [--answer-on-signal]   (silent until SIGUSR1)
//                   [--cursor] [--close-on-signal]  (Goodbye to every client on SIGUSR2)
//                   [--displays N]         (N displays listed once a client is established)
//                   [--features BITS]      (the host's feature bits, sent once a client is established)
//                   [--hostile junk,oversized,truncated,replay|all]  (see ServerOptions::Hostile)
// Log lines on standard output (see host_server.h); ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "vt/selka_host/host_server.h"

namespace {

// Set by SIGTERM or SIGINT; the server loop checks it at least every 5 ms.
std::atomic<bool> g_stop{false};

// The handlers only set atomic flags; all the work happens on the server loop.
void on_signal(int) { g_stop.store(true); }
// Handed to the server only with --answer-on-signal. Until SIGUSR1 sets it, incoming datagrams are
// dropped.
std::atomic<bool> g_answer{false};
void on_answer_signal(int) { g_answer.store(true); }
// run_timers resets this flag to false, so each SIGUSR2 closes only the clients present at that
// moment.
std::atomic<bool> g_close{false};
void on_close_signal(int) { g_close.store(true); }

// Returns the exit status 2, so main can write return usage(...).
int usage(std::string_view problem) {
  std::cerr << "selka-host: " << problem << "\n"
            << "usage: selka-host [--bind ADDR] [--port N] [--key HEX64] [--unpaired] [--pairings FILE]\n"
            << "                  [--decline-pairing] [--refuse REASON] [--video none|still|moving] [--size WxH]\n"
            << "                  [--fps N] [--prepared] [--parity GROUPS] [--444] [--tone] [--no-clipboard-echo] [--send-file PATH] [--send-file-as NAME]\n"
            << "                  [--clipboard-image PNG]\n"
            << "                  [--pad-handshake BYTES] [--noise]\n"
            << "                  [--one-client] [--answer-on-signal] [--cursor] [--close-on-signal]\n"
            << "                  [--displays N] [--features BITS] [--hostile junk,oversized,truncated,replay|all]\n";
  return 2;
}

// Needs exactly 64 hex digits, in either case. Byte i comes from digits 2i and 2i+1: "a0" gives
// 160.
std::optional<vt::proto::Key32> parse_key(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  vt::proto::Key32 key{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

// Accepts decimal digits only, with no sign. The limit of 9 digits caps the value at 999999999,
// which fits a 32-bit long before the max check. Empty text is rejected.
std::optional<long> parse_number(std::string_view text, long max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

// Options are read in order, and a repeated option overrides the earlier one. Any unknown or
// malformed option exits with status 2.
int main(int argc, char** argv) {
  using vt::selka_host::ServerOptions;
  using vt::selka_host::VideoMode;
  ServerOptions options;
  bool have_key = false;
  uint32_t display_count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the next argument, so the loop skips it. Returns nullopt when the option is the
    // last argument.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--bind") {
      auto v = value();
      if (!v) return usage("--bind needs an address");
      options.bind = std::string(*v);
    } else if (arg == "--port") {
      auto v = value();
      auto n = v ? parse_number(*v, 65535) : std::nullopt;
      if (!n) return usage("--port needs a number from 0 to 65535");
      options.port = static_cast<uint16_t>(*n);
    } else if (arg == "--key") {
      auto v = value();
      auto key = v ? parse_key(*v) : std::nullopt;
      if (!key) return usage("--key needs 64 hexadecimal digits");
      // The key given is the secret. It is clamped first, then the public key is derived from it.
      auto secret = vt::crypto::clamp_secret(*key);
      options.key = vt::crypto::KeyPair{secret, vt::crypto::public_key_for(secret)};
      have_key = true;
    } else if (arg == "--unpaired") {
      options.paired = false;
    } else if (arg == "--pairings") {
      auto v = value();
      if (!v) return usage("--pairings needs a file");
      options.pairings_file = std::filesystem::path(std::string(*v));
    } else if (arg == "--decline-pairing") {
      options.accept_pairing = false;
    } else if (arg == "--refuse") {
      auto v = value();
      auto n = v ? parse_number(*v, 255) : std::nullopt;
      if (!n) return usage("--refuse needs a reason from 0 to 255");
      options.refuse_with = static_cast<uint8_t>(*n);
    } else if (arg == "--video") {
      auto v = value();
      // A missing value is an empty optional, which equals none of these words, so it falls
      // through to usage.
      if (v == "none") {
        options.video = VideoMode::None;
      } else if (v == "still") {
        options.video = VideoMode::Still;
      } else if (v == "moving") {
        options.video = VideoMode::Moving;
      } else {
        return usage("--video takes none, still or moving");
      }
    } else if (arg == "--size") {
      auto v = value();
      // For "1280x720", the x is at 4, giving a width of 1280 and a height of 720. Both must be
      // even and from 16 to 8192.
      auto x = v ? v->find('x') : std::string_view::npos;
      auto w = x != std::string_view::npos ? parse_number(v->substr(0, x), 8192) : std::nullopt;
      auto h = x != std::string_view::npos ? parse_number(v->substr(x + 1), 8192) : std::nullopt;
      if (!w || !h || *w < 16 || *h < 16 || *w % 2 || *h % 2) return usage("--size needs even WxH, 16 or more");
      options.width = static_cast<int>(*w);
      options.height = static_cast<int>(*h);
    } else if (arg == "--fps") {
      auto v = value();
      auto n = v ? parse_number(*v, 240) : std::nullopt;
      // fps 0 is rejected; run_timers divides 1000 by fps.
      if (!n || *n == 0) return usage("--fps needs a number from 1 to 240");
      options.fps = static_cast<int>(*n);
    } else if (arg == "--prepared") {
      options.prepared = true;
    } else if (arg == "--parity") {
      auto v = value();
      auto n = v ? parse_number(*v, 255) : std::nullopt;
      if (!n) return usage("--parity needs a group count from 0 to 255");
      options.parity_groups = static_cast<uint8_t>(*n);
    } else if (arg == "--444") {
      options.chroma444 = true;
    } else if (arg == "--tone") {
      options.tone = true;
    } else if (arg == "--no-clipboard-echo") {
      options.clipboard_echo = false;
    } else if (arg == "--send-file") {
      auto v = value();
      if (!v) return usage("--send-file needs a path");
      options.send_file = std::filesystem::path(std::string(*v));
    } else if (arg == "--send-file-as") {
      auto v = value();
      if (!v) return usage("--send-file-as needs a name");
      options.send_file_as = std::string(*v);
    } else if (arg == "--clipboard-image") {
      auto v = value();
      if (!v) return usage("--clipboard-image needs a path");
      options.clipboard_image = std::filesystem::path(std::string(*v));
    } else if (arg == "--answer-on-signal") {
      options.answer = &g_answer;
    } else if (arg == "--cursor") {
      options.cursor = true;
    } else if (arg == "--close-on-signal") {
      options.close_now = &g_close;
    } else if (arg == "--one-client") {
      options.one_client = true;
    } else if (arg == "--noise") {
      options.noise = true;
    } else if (arg == "--hostile") {
      auto v = value();
      if (!v) return usage("--hostile needs junk, oversized, truncated, replay or all");
      // A comma-separated list where "all" sets every kind. A trailing comma ends the loop
      // harmlessly, but an empty item, as in "junk,,replay", is an unknown kind.
      std::string_view rest = *v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view kind = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto& h = options.hostile;
        if (kind == "junk" || kind == "all") h.junk = true;
        if (kind == "oversized" || kind == "all") h.oversized = true;
        if (kind == "truncated" || kind == "all") h.truncated = true;
        if (kind == "replay" || kind == "all") h.replay = true;
        if (kind != "junk" && kind != "oversized" && kind != "truncated" && kind != "replay" && kind != "all")
          return usage("--hostile takes junk, oversized, truncated, replay or all");
      }
    } else if (arg == "--displays") {
      auto v = value();
      auto n = v ? parse_number(*v, 8) : std::nullopt;
      if (!n || *n == 0) return usage("--displays needs a count from 1 to 8");
      // Only the count is kept here; entries are built after parsing, so a --size given later
      // still applies.
      display_count = static_cast<uint32_t>(*n);
    } else if (arg == "--features") {
      auto v = value();
      auto n = v ? parse_number(*v, 65535) : std::nullopt;
      if (!n) return usage("--features needs a number from 0 to 65535");
      options.features = static_cast<uint16_t>(*n);
    } else if (arg == "--pad-handshake") {
      auto v = value();
      // The padding target is capped at 65000 bytes.
      auto n = v ? parse_number(*v, 65000) : std::nullopt;
      if (!n) return usage("--pad-handshake needs a byte count");
      options.pad_handshake_to = static_cast<std::size_t>(*n);
    } else {
      return usage(std::string("unknown option ") + std::string(arg));
    }
  }
  // Displays of the picture's size, ids from 1, named "Display 1", ...
  for (uint32_t i = 1; i <= display_count; ++i) {
    options.displays.push_back(vt::proto::DisplayEntry{i, static_cast<uint16_t>(options.width),
                                                       static_cast<uint16_t>(options.height),
                                                       "Display " + std::to_string(i)});
  }
  // Without --key, a fresh random key pair is made; if randomness fails, the program exits with
  // status 1.
  if (!have_key) {
    auto key = vt::crypto::generate_keypair();
    if (!key) {
      std::cerr << "selka-host: system randomness\n";
      return 1;
    }
    options.key = *key;
  }
  // The handlers are installed after parsing, just before the server starts.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGUSR1, on_answer_signal);
  std::signal(SIGUSR2, on_close_signal);
  // Each log line is flushed at once, so a process reading the output sees it without delay.
  auto error = vt::selka_host::run_host_server(options, g_stop, [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  // An open failure, such as a bad address or an unreadable file, exits with status 1; a normal
  // stop exits with 0.
  if (error) {
    std::cerr << "selka-host: " << *error << "\n";
    return 1;
  }
  return 0;
}
