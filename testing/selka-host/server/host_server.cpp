/*
 * Runs a UDP test host. It binds one socket, polls it, and routes each datagram by sender address
 * to a Client record that holds a HostHandshake and a HostStream, then sends whatever the stream
 * returns. After each receive, after_receive compares counters kept in Client against the stream's
 * lists so that each new item is logged once. run_timers drives stream ticks, video frames, Opus
 * tone, the cursor and file sends. Every outgoing datagram passes through send_to, which can add
 * noise, padding and, in hostile mode, extra malformed or replayed datagrams around each sealed
 * one.
 */
#include "vt/selka_host/host_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "vt/base/files.h"
#include "vt/crypto/primitives.h"
#include "vt/png/png.h"
#include "vt/proto/envelope.h"
#include "vt/selka_host/host_handshake.h"
#include "vt/selka_host/host_stream.h"
#include "vt/stream_fixtures/hevc_encoder.h"
#include "vt/stream_fixtures/opus_tone.h"
#include "vt/transfer/types.h"
#include "vt/stream_fixtures/picture.h"

namespace vt::selka_host {

namespace {

// Receive buffer size. It is larger than any UDP payload, so recvfrom never cuts a datagram short.
constexpr std::size_t kMaxDatagram = 65536;
// Spacing of tone packets: one Opus packet goes out for each period that has come due.
constexpr auto kTonePeriod = std::chrono::milliseconds(20);
constexpr auto kToneBacklog = std::chrono::seconds(1);  // the most tone sent at once after a hold-up
// Shortest gap between the stream-driving passes of run_timers; it returns early until this much
// time has passed.
constexpr auto kTickPeriod = std::chrono::milliseconds(10);
constexpr int kStillQuantizer = 22;  // x265 QP of the still picture (about the quality of CRF 23)

// Lowercase hex, two digits per byte. It is used for the logged public key and for the lines
// after_receive appends to the pairings file, which read_pairings reads back.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Gives "a.b.c.d:port" or "[v6]:port". This text is also the clients_ key, so each sender address
// and port pair gets its own Client. Any family other than AF_INET is printed as IPv6.
std::string address_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// The client keys of a pairings file (lines of 64 hexadecimal digits; others are skipped).
std::set<proto::Key32> read_pairings(const std::filesystem::path& file) {
  // A missing or unreadable file yields an empty set, because getline fails at once.
  std::set<proto::Key32> keys;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // A line with trailing characters, such as a carriage return, is not 64 long and is skipped.
    if (line.size() != 64) continue;
    proto::Key32 key{};
    bool ok = true;
    for (std::size_t i = 0; i < key.size() && ok; ++i) {
      unsigned value = 0;
      // Reads the two digits at offset 2*i. If any pair fails to parse, the whole line is dropped
      // rather than kept with a partial key.
      ok = std::sscanf(line.c_str() + 2 * i, "%2x", &value) == 1;
      key[i] = static_cast<uint8_t>(value);
    }
    if (ok) keys.insert(key);
  }
  return keys;
}

// The id under which the cursor image is registered and then referenced by cursor_update.
constexpr uint32_t kCursorId = 7;

// 16 x 16: red, with a white top-left 8 x 8 quarter.
proto::Bytes cursor_png() {
  png::RgbaPicture pic;
  pic.width = 16;
  pic.height = 16;
  pic.pixels.resize(16 * 16 * 4);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      // Four RGBA bytes per pixel in row order. For example, pixel x=3, y=2 starts at (2*16+3)*4 =
      // 140.
      uint8_t* p = &pic.pixels[(y * 16 + x) * 4];
      const bool white = x < 8 && y < 8;
      p[0] = 255;
      p[1] = white ? 255 : 0;
      p[2] = white ? 255 : 0;
      p[3] = 255;
    }
  }
  // If encoding fails, an empty byte string is returned and still handed to set_cursor_image.
  auto bytes = png::encode_png_rgba(pic);
  return bytes ? proto::Bytes(bytes->begin(), bytes->end()) : proto::Bytes{};
}

// One-line text for the "event" log. The kinds are tried in order, the first one present wins, and
// anything else is logged as "other".
std::string event_text(const proto::WireInputEvent& e) {
  if (auto p = e.pointer()) return fmt::format("pointer {} {} {}", p->x, p->y, p->buttons);
  if (auto s = e.scroll()) return fmt::format("scroll {} {}", s->dx, s->dy);
  if (auto k = e.key()) return fmt::format("key {:x} {}", k->keysym, k->down ? "down" : "up");
  if (auto s = e.scroll_phase()) return fmt::format("phase {} {} {}", s->dx, s->dy, s->phase);
  if (auto m = e.clipboard_marker()) return fmt::format("marker {} {}", m->content, m->reference);
  return "other";
}

// Per-peer state. The *_logged and *_seen counters are indices into the stream's lists:
// after_receive logs from the index up to the list's current size, so each item is logged once
// while the lists only grow.
struct Client {
  sockaddr_storage address{};
  socklen_t address_len = 0;
  std::string name;
  // Declared before stream, so it is destroyed after it; the stream is built on a reference to
  // this handshake.
  std::unique_ptr<HostHandshake> handshake;
  std::unique_ptr<HostStream> stream;
  std::unique_ptr<fixtures::HevcEncoder> encoder;
  std::unique_ptr<fixtures::OpusToneSource> tone;
  // Next picture number for encode_frame. It is reset to 0 on a keyframe request in prepared mode
  // and set to 1 after the warm keyframe.
  uint64_t picture_index = 0;
  // Set the first time the stream reports any received type. It gates hostile datagrams and the
  // one-time details and display list.
  bool established = false;
  bool pairing_answered = false;
  bool file_sent = false;
  bool pairing_logged = false;
  bool cursor_sent = false;
  bool clipboard_image_sent = false;
  // How many entries of received_types have already been checked for Ping.
  std::size_t types_seen = 0;
  std::optional<uint32_t> logged_kbps;  // the last StreamSetup logged
  uint16_t logged_width = 0;
  uint16_t logged_height = 0;
  std::size_t inputs_logged = 0;
  // The session switches last logged.
  std::optional<bool> logged_privacy;
  std::optional<bool> logged_audio;
  std::optional<uint32_t> logged_display;
  std::optional<uint8_t> logged_tracking;
  int logged_fits = 0;
  std::size_t clipboard_logged = 0;
  std::size_t files_logged = 0;
  std::size_t transfer_events_logged = 0;
  // Default-initialized to the clock's epoch, so the first frame check is due at once; next_tone
  // is reset when the tone source opens.
  std::chrono::steady_clock::time_point next_frame{};
  std::chrono::steady_clock::time_point next_tone{};
  // With `hostile`: sealed datagrams sent since the client was established,
  // the latest of them (for replays), and the hostile datagrams sent.
  uint64_t sealed_sent = 0;
  // The last sealed datagrams sent, oldest first, at most 20. Once it holds 20, the front is
  // resent as a replay.
  std::deque<proto::Bytes> recent_sealed;
  std::optional<proto::Bytes> first_sealed;
  // Count of hostile datagrams. It is logged at 1 and at every multiple of 100.
  uint64_t attacked = 0;
};

// Keeps references to the caller's options and log function, so both must outlive the Server;
// run_host_server holds them for its whole life.
class Server {
 public:
  Server(const ServerOptions& options, const std::function<void(const std::string&)>& log)
      : options_(options), log_(log), start_(std::chrono::steady_clock::now()) {}
  // Closes the socket only if open created it.
  ~Server() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns error text, or nullopt once listening. The bind text must be a numeric IPv4 or IPv6
  // literal. Optional files are read before anything is logged, so a bad path fails early.
  // "listening" is logged last, after the prepared video is encoded and the warm-up has started.
  std::optional<std::string> open() {
    sockaddr_storage ss{};
    socklen_t len = 0;
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, options_.bind.c_str(), &a4) == 1) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(options_.port);
      in.sin_addr = a4;
      std::memcpy(&ss, &in, sizeof in);
      len = sizeof in;
    } else if (inet_pton(AF_INET6, options_.bind.c_str(), &a6) == 1) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(options_.port);
      in6.sin6_addr = a6;
      std::memcpy(&ss, &in6, sizeof in6);
      len = sizeof in6;
    } else {
      return fmt::format("not an address: {}", options_.bind);
    }
    // A single datagram socket serves every client; SOCK_CLOEXEC keeps it out of child processes.
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return std::string(std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    if (options_.clipboard_image) {
      auto bytes = base::read_file(*options_.clipboard_image);
      if (!bytes) return fmt::format("cannot read {}", options_.clipboard_image->string());
      clipboard_image_ = proto::Bytes(bytes->begin(), bytes->end());
    }
    if (options_.send_file) {
      auto bytes = base::read_file(*options_.send_file);
      if (!bytes) return fmt::format("cannot read {}", options_.send_file->string());
      file_bytes_ = proto::Bytes(bytes->begin(), bytes->end());
    }
    log_(fmt::format("key {}", hex(options_.key.public_key)));
    // Prepared mode encodes one second of moving pictures (fps of them) at 20000 kbps.
    // keyframe_interval = fps gives one keyframe at the start of the loop, which encode_frame
    // replays.
    if (options_.prepared && options_.video == VideoMode::Moving) {
      fixtures::EncoderOptions eo = encoder_options();
      eo.keyframe_interval = options_.fps;
      eo.kbps = 20000;
      eo.threads = 0;
      auto loop = fixtures::encode_pictures(eo, options_.fps);
      if (!loop) return fmt::format("cannot prepare the video: {}", loop.error());
      for (const auto& au : *loop) prepared_.push_back(EncodedFrame{au.single_payload(), au.keyframe, false});
    }
    // Runs after prepared_ is filled, so warm_up does nothing in prepared mode.
    warm_up();
    log_(fmt::format("listening {}", address_text(bound)));
    return std::nullopt;
  }

  // poll waits at most 5 ms, so the stop flag and the timers are checked at least that often. The
  // inner loop drains every queued datagram without blocking, and any recvfrom error, including
  // "nothing left", ends the drain.
  void run(const std::atomic<bool>& stop) {
    std::vector<uint8_t> buffer(kMaxDatagram);
    while (!stop.load()) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 5);
      while (true) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        if (n < 0) break;
        // While an answer flag is given and still false, datagrams are read and dropped so they
        // don't queue. "waiting" is logged once, for the first sender only.
        if (options_.answer && !options_.answer->load()) {
          if (!waiting_logged_) log_(fmt::format("waiting {}", address_text(from)));
          waiting_logged_ = true;
          continue;
        }
        on_datagram(from, from_len, std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      }
      // Timers run after each drain, so a steady inbound flood delays ticks, frames and tone.
      run_timers();
    }
  }

 private:
  // Nanoseconds since the server started, plus one second, so even the first value is at least 1e9
  // and never 0.
  uint64_t now_ns() const {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count()) +
           1'000'000'000ull;
  }

  // The sendto result is ignored: a failed send is lost like any UDP datagram.
  void raw_send(const Client& c, std::span<const uint8_t> d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&c.address), c.address_len);
  }

  void hostile_send(Client& c, std::span<const uint8_t> d) {
    raw_send(c, d);
    if (++c.attacked == 1 || c.attacked % 100 == 0) log_(fmt::format("attacked {} {}", c.name, c.attacked));
  }

  // Uniform in [0, n-1]. For n = 0 it returns 0 without drawing. For example, random_below(1401)
  // gives 0 to 1400.
  std::size_t random_below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(random_) : 0; }

  proto::Bytes random_bytes(std::size_t size) {
    proto::Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random_below(256));
    return out;
  }

  // Random bytes whose first four bytes become the envelope header 'S', 'E', 2, type. A size below
  // 4 is raised to 4.
  proto::Bytes with_envelope(uint8_t type, std::size_t size) {
    proto::Bytes out = random_bytes(std::max<std::size_t>(size, 4));
    out[0] = 'S';
    out[1] = 'E';
    out[2] = 2;
    out[3] = type;
    return out;
  }

  // Datagrams sent just before a real sealed one. With junk: one random datagram of up to 1400
  // bytes, a third of them carrying a sealed header. On every 8th sealed send (counts 0, 8, 16...)
  // it also sends one out-of-place message, cycling the table: count 16 gives entry (16/8)%5 = 2.
  void attack_before(Client& c, const proto::Bytes& real) {
    const auto& h = options_.hostile;
    if (h.junk) {
      const std::size_t size = random_below(1401);
      hostile_send(c, random_below(3) == 0 ? with_envelope(proto::kTypeSealed, size) : random_bytes(size));
      if (c.sealed_sent % 8 == 0) {
        // HelloReply, PairingReveal, Refusal ("declined"), Hello, PairingNonce: none fits an established connection.
        static constexpr std::pair<uint8_t, std::size_t> kOutOfPlace[] = {
            {0x21, 101}, {0x23, 20}, {0x24, 5}, {0x20, 69}, {0x22, 20}};
        const auto [type, size_of] = kOutOfPlace[(c.sealed_sent / 8) % std::size(kOutOfPlace)];
        proto::Bytes packet = with_envelope(type, size_of);
        // One byte in these two entries is fixed rather than random; the sizes above (5 and 69)
        // make both indices valid.
        if (type == 0x24) packet[4] = 1;
        if (type == 0x20) packet[68] = 0;
        hostile_send(c, packet);
      }
    }
    if (h.oversized && c.sealed_sent % 16 == 0) {
      // Largest UDP payload for the family: 65535 minus the 8-byte UDP header and the 20-byte IPv4
      // header gives 65507; IPv6 only loses the UDP header, giving 65527.
      const std::size_t largest = c.address.ss_family == AF_INET6 ? 65527 : 65507;
      const std::size_t sizes[] = {2049, 60000, largest};
      // Every 16th sealed send, cycling the sizes: count 0 sends 2049 bytes, 16 sends 60000, 32
      // sends the largest, then the cycle repeats.
      hostile_send(c, with_envelope(proto::kTypeSealed, sizes[(c.sealed_sent / 16) % 3]));
    }
    if (h.truncated && real.size() > 1) {
      // The prefix length is 0 to size-1, so it is always shorter than the real datagram.
      proto::Bytes cut(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(random_below(real.size())));
      hostile_send(c, cut);
      proto::Bytes flipped = real;
      // The flipped bit lies at index 4 or later, so the 4-byte envelope header stays intact.
      const std::size_t at = 4 + random_below(flipped.size() - 4);  // counter, ciphertext or tag
      flipped[at] ^= static_cast<uint8_t>(1u << random_below(8));
      hostile_send(c, flipped);
    }
  }

  // Datagrams sent just after the real sealed one. With replay: an exact duplicate at once, the
  // datagram from 20 sealed sends earlier once the history is full, and the very first sealed
  // datagram on counts 31, 63, 95... The count grows even without replay, so the schedules in
  // attack_before follow real sealed sends.
  void attack_after(Client& c, const proto::Bytes& real) {
    if (options_.hostile.replay) {
      hostile_send(c, real);
      // Checked before the push, while the front is still the datagram from 20 sends back.
      if (c.recent_sealed.size() == 20) hostile_send(c, c.recent_sealed.front());
      if (c.first_sealed && c.sealed_sent % 32 == 31) hostile_send(c, *c.first_sealed);
      if (!c.first_sealed) c.first_sealed = real;
      c.recent_sealed.push_back(real);
      if (c.recent_sealed.size() > 20) c.recent_sealed.pop_front();
    }
    ++c.sealed_sent;
  }

  // The host's details: clipboard markers taken, and the feature bits when given.
  proto::HostDetails details() const {
    // Options are attached only when feature bits were given; otherwise only the clipboard-marker
    // flag is sent.
    std::optional<proto::HostDetailsOptions> options;
    if (options_.features) options = proto::HostDetailsOptions{std::nullopt, options_.features};
    return proto::HostDetails{{}, proto::kHostFlagClipboardMarker, options};
  }

  // Empty datagrams are dropped, so callers can pass the empty result of a failed build. With
  // noise, three junk datagrams precede each real one: an empty one, a bare header prefix, and a
  // sealed header with a short body.
  void send_to(Client& c, proto::Bytes datagram) {
    if (datagram.empty()) return;
    if (options_.noise) {
      static const std::vector<std::vector<uint8_t>> junk{
          {}, {'S', 'E', 2}, {'S', 'E', 2, proto::kTypeSealed, 0, 0, 0, 0, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef}};
      for (const auto& j : junk) {
        ::sendto(fd_, j.data(), j.size(), 0, reinterpret_cast<const sockaddr*>(&c.address), c.address_len);
      }
    }
    // Only non-sealed (handshake) datagrams shorter than the target are padded, and zeros fill the
    // rest.
    if (options_.pad_handshake_to > datagram.size() && !proto::is_sealed_datagram(datagram)) {
      datagram.resize(options_.pad_handshake_to, 0);
    }
    // Hostile traffic starts only after the client is established and only wraps sealed datagrams.
    const bool attack = options_.hostile.any() && c.established && proto::is_sealed_datagram(datagram);
    if (attack) attack_before(c, datagram);
    raw_send(c, datagram);
    if (attack) attack_after(c, datagram);
  }

  // Returns the existing Client for this address, or creates one. A new client re-reads the
  // pairings file, so keys appended for earlier clients are seen. Either the file or the paired
  // flag decides pairing, never both.
  Client& client_for(const sockaddr_storage& from, socklen_t len) {
    std::string key = address_text(from);
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
    Client& c = clients_[key];
    c.address = from;
    c.address_len = len;
    c.name = key;
    HostOptions ho;
    ho.identity = options_.key;
    if (options_.pairings_file) {
      ho.paired_clients = read_pairings(*options_.pairings_file);
    } else {
      ho.paired_flag = options_.paired;
    }
    ho.refuse_with = options_.refuse_with;
    c.handshake = std::make_unique<HostHandshake>(ho);
    StreamOptions so;
    so.parity_groups = options_.parity_groups;
    so.width = static_cast<uint16_t>(options_.width);
    so.height = static_cast<uint16_t>(options_.height);
    if (options_.chroma444) {
      so.chroma = proto::kStreamChroma444;
      so.format = proto::FormatOption::Format444;
    }
    // Points at the map element. std::map nodes don't move when others are inserted or erased, so
    // the pointer stays valid until this client's own erase, which destroys the stream holding the
    // callback.
    Client* self = &c;
    c.stream = std::make_unique<HostStream>(*c.handshake, so, [this, self](bool keyframe_wanted) {
      return encode_frame(*self, keyframe_wanted);
    });
    return c;
  }

  // Three paths. Prepared mode loops the frames by index, and a keyframe request restarts at 0,
  // the loop's keyframe. With no encoder yet, it takes the warm encoder and its keyframe.
  // Otherwise it encodes the next live picture. A failure returns an empty frame.
  EncodedFrame encode_frame(Client& c, bool keyframe_wanted) {
    if (!prepared_.empty()) {
      if (keyframe_wanted) c.picture_index = 0;
      const uint64_t number = c.picture_index++;
      EncodedFrame frame = prepared_[number % prepared_.size()];
      if (options_.frame_filter) options_.frame_filter(number, frame.payload);
      return frame;
    }
    if (!c.encoder) {
      // A new stream takes the encoder warmed up in the background: the
      // first keyframe is ready and the loop goes on answering.
      std::optional<WarmEncoder> warm;
      // get() blocks until the background job ends. valid() is false when nothing was started or
      // the result was already taken.
      if (warming_.valid()) warm = warming_.get();
      // Starts the next warm-up at once, so the next new client also finds one under way.
      warm_up();
      // If no warm result was ready or it failed, the encoder is opened here on the loop instead.
      if (!warm) warm = open_warm_encoder(encoder_options(), options_.video);
      if (!warm) return {};
      c.encoder = std::move(warm->encoder);
      // The warm keyframe was picture 0, so the next live picture is 1.
      c.picture_index = 1;
      if (options_.frame_filter) options_.frame_filter(0, warm->keyframe.payload);
      return std::move(warm->keyframe);
    }
    const uint64_t number = c.picture_index++;
    auto au = c.encoder->encode(picture_at(options_.width, options_.height, chroma(), options_.video, number),
                                keyframe_wanted);
    if (!au) return {};
    EncodedFrame frame{au->single_payload(), au->keyframe, false};
    if (options_.frame_filter) options_.frame_filter(number, frame.payload);
    return frame;
  }

  // An encoder that has already made the stream's first frame, a keyframe.
  // Opening libx265 and coding that keyframe is the slowest step of a stream;
  // on a busy machine it held the loop for longer than a viewer waits before
  // it calls the connection stalled, so it is done ahead, off the loop.
  struct WarmEncoder {
    std::unique_ptr<fixtures::HevcEncoder> encoder;
    EncodedFrame keyframe;
  };

  // The still picture ignores number; the moving one changes with it.
  static fixtures::Picture picture_at(int width, int height, fixtures::Chroma chroma, VideoMode video,
                                      uint64_t number) {
    return video == VideoMode::Still ? fixtures::still_picture(width, height, chroma)
                                     : fixtures::moving_picture(width, height, chroma, number);
  }

  // Static and taking its options by value, so it can run on the async thread without touching
  // Server state. It encodes picture 0 as a forced keyframe.
  static std::optional<WarmEncoder> open_warm_encoder(fixtures::EncoderOptions eo, VideoMode video) {
    eo.keyframe_interval = 0;
    auto enc = fixtures::HevcEncoder::open(eo);
    if (!enc) return std::nullopt;
    auto encoder = std::make_unique<fixtures::HevcEncoder>(std::move(*enc));
    auto au = encoder->encode(picture_at(eo.width, eo.height, eo.chroma, video, 0), true);
    if (!au) return std::nullopt;
    return WarmEncoder{std::move(encoder), EncodedFrame{au->single_payload(), au->keyframe, false}};
  }

  // Starts warming the encoder for the next stream (live video only).
  void warm_up() {
    // No warm-up without video or in prepared mode. The future from std::async blocks on
    // destruction, so overwriting a running one, or destroying the Server, waits for that job.
    if (options_.video == VideoMode::None || !prepared_.empty()) return;
    warming_ = std::async(std::launch::async, &Server::open_warm_encoder, encoder_options(), options_.video);
  }

  // The encoder at the picture's size, rate and chroma format.
  fixtures::EncoderOptions encoder_options() const {
    fixtures::EncoderOptions eo;
    eo.width = options_.width;
    eo.height = options_.height;
    eo.fps = options_.fps;
    eo.chroma = chroma();
    // The still picture at a constant quantizer: a keyframe the viewer asks
    // for later (it asks until it has one) then decodes to the same pixels as
    // the first, so every viewer of this host ends on the same picture. At a
    // constant quality the rate control coded such a keyframe at another
    // quality, and the still stream kept it to the end.
    if (options_.video == VideoMode::Still) eo.qp = kStillQuantizer;
    return eo;
  }

  // YUV 4:4:4 with --444, otherwise 4:2:0; it is used both for encoder options and for the
  // pictures fed to the encoder.
  fixtures::Chroma chroma() const { return options_.chroma444 ? fixtures::Chroma::Yuv444 : fixtures::Chroma::Yuv420; }

  // With one_client, the first sender is locked in; every other address is logged once as
  // "ignored" and dropped. The stream's receive returns the datagrams to send in reply.
  void on_datagram(const sockaddr_storage& from, socklen_t len, std::span<const uint8_t> datagram) {
    const std::string name = address_text(from);
    if (options_.one_client) {
      if (!first_client_) first_client_ = name;
      if (name != *first_client_) {
        if (ignored_.insert(name).second) log_(fmt::format("ignored {}", name));
        return;
      }
    }
    // Checked before client_for, which creates the entry.
    bool known = clients_.contains(name);
    Client& c = client_for(from, len);
    if (!known) log_(fmt::format("hello {}", c.name));
    for (auto& out : c.stream->receive(datagram, now_ns())) send_to(c, std::move(out));
    after_receive(c);
  }

  // "privacy <client> on", "audio <client> off", "display <client> <id>",
  // "front-window <client> <state>", "fit <client> <count>": each when it changes.
  void log_switches(Client& c) {
    // Each optional switch is logged only once the stream has a value that differs from the last
    // one logged. The fit count starts at 0, so it is logged only after the first request.
    const HostStream& s = *c.stream;
    const auto on_off = [](bool on) { return on ? "on" : "off"; };
    if (s.privacy() && s.privacy() != c.logged_privacy) {
      c.logged_privacy = s.privacy();
      log_(fmt::format("privacy {} {}", c.name, on_off(*s.privacy())));
    }
    if (s.audio() && s.audio() != c.logged_audio) {
      c.logged_audio = s.audio();
      log_(fmt::format("audio {} {}", c.name, on_off(*s.audio())));
    }
    if (s.chosen_display() && s.chosen_display() != c.logged_display) {
      c.logged_display = s.chosen_display();
      log_(fmt::format("display {} {:#x}", c.name, *s.chosen_display()));
    }
    if (s.tracking() && s.tracking() != c.logged_tracking) {
      c.logged_tracking = s.tracking();
      log_(fmt::format("front-window {} {}", c.name, *s.tracking()));
    }
    if (s.fit_requests() != c.logged_fits) {
      c.logged_fits = s.fit_requests();
      log_(fmt::format("fit {} {}", c.name, c.logged_fits));
    }
  }

  // Gets the one-time welcome on the first receive that leaves any received type: host details if
  // feature bits are set, and a display list with the first display chosen.
  void after_receive(Client& c) {
    HostStream& s = *c.stream;
    if (!c.established && !s.received_types().empty()) {
      c.established = true;
      log_(fmt::format("established {}", c.name));
      if (options_.features) send_to(c, s.message(details()));
      if (!options_.displays.empty()) {
        s.set_displays(options_.displays, options_.displays.front().id);
        send_to(c, s.message(proto::DisplayList{options_.displays.front().id, options_.displays}));
      }
    }
    // Logs the pairing code once, as soon as the handshake is Revealed and a code exists.
    if (!c.pairing_logged && c.handshake->phase() == HostPhase::Revealed) {
      if (auto code = c.handshake->pairing_code()) {
        c.pairing_logged = true;
        log_(fmt::format("pairing {} {}", c.name, *code));
      }
    }
    // A pairing answer is sent in unpaired mode or when a pairings file is used. On acceptance
    // with a file, the client's static key is appended as a hex line for later clients.
    const bool pairs = !options_.paired || options_.pairings_file;
    if (pairs && !c.pairing_answered && c.handshake->phase() == HostPhase::Revealed) {
      c.pairing_answered = true;
      if (auto answer = c.handshake->pairing_answer(options_.accept_pairing)) send_to(c, std::move(*answer));
      if (options_.accept_pairing && options_.pairings_file && c.handshake->hello()) {
        std::ofstream(*options_.pairings_file, std::ios::app) << hex(c.handshake->hello()->static_key) << "\n";
      }
    }
    if (const auto& setup = s.setup()) {
      // Logs setup only when the rate or the viewport changed since the last log.
      bool changed = !c.logged_kbps || setup->max_kbps != *c.logged_kbps || setup->viewport_width != c.logged_width ||
                     setup->viewport_height != c.logged_height;
      if (changed) {
        c.logged_kbps = setup->max_kbps;
        c.logged_width = setup->viewport_width;
        c.logged_height = setup->viewport_height;
        log_(fmt::format("setup {} {} {}x{}", c.name, setup->max_kbps, setup->viewport_width, setup->viewport_height));
      }
    }
    // A probe's Ping is answered with the host's details: its first sealed message proves its key.
    const auto& types = s.received_types();
    for (; c.types_seen < types.size(); ++c.types_seen) {
      if (types[c.types_seen] == proto::message_type(proto::kPing)) {
        send_to(c, s.message(details()));
      }
    }
    const auto& applied = s.applied_input();
    // Each applied input gives two lines: an "input" line with its id, then an "event" line with
    // its text.
    for (; c.inputs_logged < applied.size(); ++c.inputs_logged) {
      const auto& [id, event] = applied[c.inputs_logged];
      log_(fmt::format("input {} {}", c.name, id));
      log_(fmt::format("event {} {} {}", c.name, id, event_text(event)));
    }
    log_switches(c);
    const auto& texts = s.clipboard_received();
    for (; c.clipboard_logged < texts.size(); ++c.clipboard_logged) {
      log_(fmt::format("clipboard {} {}", c.name, texts[c.clipboard_logged]));
      // With clipboard echo on, each received text goes back prefixed with "echo: ".
      if (options_.clipboard_echo) {
        for (auto& out : s.clipboard_text("echo: " + texts[c.clipboard_logged], now_ns())) send_to(c, std::move(out));
      }
    }
    const auto& files = s.files_received();
    for (; c.files_logged < files.size(); ++c.files_logged) {
      const auto& f = files[c.files_logged];
      log_(fmt::format("file {} {} {}", c.name, f.name, f.bytes.size()));
      // The SHA-256 of the received bytes is logged in hex next to the name and size.
      const auto digest = crypto::sha256({std::span<const uint8_t>(f.bytes.data(), f.bytes.size())});
      std::string hex;
      for (const uint8_t b : digest) hex += fmt::format("{:02x}", b);
      log_(fmt::format("file-sha256 {} {} {}", c.name, f.name, hex));
    }
    const auto& transfers = s.transfer_events();
    // Only failed transfers are logged; other events are counted and skipped.
    for (; c.transfer_events_logged < transfers.size(); ++c.transfer_events_logged) {
      if (const auto* failed = std::get_if<transfer::TransferFailed>(&transfers[c.transfer_events_logged])) {
        log_(fmt::format("transfer-failed {} {} {}", c.name, failed->name, transfer::debug_name(failed->error)));
      }
    }
    // Erasing is the last step, since c refers to the erased entry afterwards and on_datagram
    // returns right after. A later datagram from the same address starts a fresh Client and
    // handshake.
    if (s.goodbye_received()) {
      log_(fmt::format("goodbye {}", c.name));
      clients_.erase(c.name);
    }
  }

  // exchange(false) consumes one close request: each client present gets a Goodbye, then all are
  // cleared. This runs before the tick gate, so it takes effect at once.
  void run_timers() {
    if (options_.close_now != nullptr && options_.close_now->exchange(false)) {
      for (auto& [name, c] : clients_) {
        send_to(c, c.stream->goodbye());
        log_(fmt::format("closed {}", name));
      }
      clients_.clear();
    }
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick_) return;
    next_tick_ = now + kTickPeriod;
    for (auto& [name, c] : clients_) {
      HostStream& s = *c.stream;
      for (auto& out : s.tick(now_ns())) send_to(c, std::move(out));
      // Cursor, video, tone and file sends wait until the stream is streaming.
      if (!s.streaming()) continue;
      if (options_.cursor && !c.cursor_sent) {
        c.cursor_sent = true;
        s.set_cursor_image(kCursorId, cursor_png(), 2, 3);
        send_to(c, s.cursor_update(kCursorId, static_cast<uint16_t>(options_.width / 2),
                                   static_cast<uint16_t>(options_.height / 2), true));
        log_(fmt::format("cursor {} {}", c.name, kCursorId));
      }
      if (options_.video != VideoMode::None && now >= c.next_frame) {
        // Integer milliseconds: 60 fps gives 16 ms. The next time counts from now, not from the
        // missed due time, so late frames are not made up. Frames are also checked only on ticks,
        // at least 10 ms apart.
        c.next_frame = now + std::chrono::milliseconds(1000 / std::max(1, options_.fps));
        for (auto& out : s.next_frame(now_ns())) send_to(c, std::move(out));
      }
      // Tone is sent only while the stream reports audio on. If the source fails to open, c.tone
      // stays null and opening is retried on each tick.
      if (options_.tone && s.audio().value_or(false) && now >= c.next_tone) {
        if (!c.tone) {
          fixtures::ToneOptions to;
          to.frequency_hz = options_.tone_frequency_hz;
          to.level = options_.tone_level;
          auto tone = fixtures::OpusToneSource::open(to);
          if (tone) c.tone = std::make_unique<fixtures::OpusToneSource>(std::move(*tone));
          c.next_tone = now;
        }
        if (c.tone) {
          // Every 20 ms of tone that is due goes out, the way a host's sound
          // capture hands over what it recorded while the host was held up (a
          // busy CPU, a long video frame): the tone keeps pace with the clock.
          // A hold-up longer than the capture's buffer loses its oldest part.
          if (now - c.next_tone > kToneBacklog) c.next_tone = now - kToneBacklog;
          while (now >= c.next_tone) {
            c.next_tone += kTonePeriod;
            send_to(c, s.opus(c.tone->next().data));
          }
        }
      }
      // The clipboard image goes out once per client, through the file transfer path.
      if (clipboard_image_ && !c.clipboard_image_sent) {
        c.clipboard_image_sent = true;
        for (auto& out : s.send_file(transfer::kClipboardPictureName, *clipboard_image_,
                                     static_cast<uint8_t>(proto::TransferKind::ClipboardPicture), now_ns())) {
          send_to(c, std::move(out));
        }
        log_(fmt::format("clipboard-image {}", name));
      }
      // The file also goes out once per client, under --send-file-as or else the file's own name.
      if (file_bytes_ && !c.file_sent) {
        c.file_sent = true;
        const std::string name = options_.send_file_as.value_or(options_.send_file->filename().string());
        for (auto& out : s.send_file(name, *file_bytes_, 1, now_ns())) {
          send_to(c, std::move(out));
        }
      }
    }
  }

  const ServerOptions& options_;
  const std::function<void(const std::string&)>& log_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_tick_{};
  int fd_ = -1;
  // Keyed by address_text. std::map keeps each Client at a fixed address for the stream callbacks.
  std::map<std::string, Client> clients_;
  std::optional<std::string> first_client_;
  std::set<std::string> ignored_;
  bool waiting_logged_ = false;
  std::mt19937 random_{20261215u};  // hostile datagrams: the same on every run
  std::optional<proto::Bytes> file_bytes_;
  std::vector<EncodedFrame> prepared_;  // the looped second of `prepared`
  std::optional<proto::Bytes> clipboard_image_;
  std::future<std::optional<WarmEncoder>> warming_;  // the next stream's encoder, being prepared
};

}  // namespace

// Returns open's error without running. Otherwise it blocks until stop is set and returns nullopt;
// the Server's destructor then closes the socket.
std::optional<std::string> run_host_server(const ServerOptions& options, const std::atomic<bool>& stop,
                                           const std::function<void(const std::string&)>& log) {
  Server server(options, log);
  if (auto error = server.open()) return error;
  server.run(stop);
  return std::nullopt;
}

}  // namespace vt::selka_host
