#pragma once
// The Selka test host as a UDP server: one socket on a loopback address,
// one `HostHandshake` and `HostStream` per client socket address, and the
// host's own timers (video frames, the tone, file sending, clipboard echo).
//
// Everything it does is written as one line on its log (standard output of
// the program), so an end-to-end test can follow it:
//   listening <address>            the socket is bound (the port chosen when 0 was given)
//   key <64 hex digits>            the host's static public key
//   hello <client>                 a new client socket said Hello
//   established <client>           the client's first sealed message opened
//   setup <client> <kbps> <w>x<h>  a StreamSetup with a new bit rate or viewport
//   input <client> <id>            an input event applied, in id order
//   event <client> <id> <what>     the same event's content: "pointer X Y BUTTONS", "scroll DX DY",
//                                  "key KEYSYM(hex) down|up", "phase DX DY PHASE", "marker CONTENT REF"
//   pairing <client> <code>        the pairing code the host shows ("123 456")
//   cursor <client> <id>           the host's cursor (with `cursor`) announced to a streaming client
//   closed <client>                the host ended the session (Goodbye) on `close_now`
//   privacy <client> on|off        the client's privacy mode, when it changes
//   audio <client> on|off          whether the client wants sound, when it changes
//   display <client> <id>          the display the client chose (0x..), when it changes
//   front-window <client> <n>      the client's front-window tracking state, when it changes
//   fit <client> <count>           front-window fit requests so far, when it grows
//   clipboard <client> <text>      clipboard text received (answered with "echo: <text>")
//   file <client> <name> <size>    a file received completely (clipboard pictures too, as "Image.png")
//   clipboard-image <client>       the clipboard picture was handed over for sending
//   ignored <client>               datagrams of another client than the first (with one_client)
//   attacked <client> <count>      hostile datagrams sent to the client so far (with `hostile`): the first, then every 100
//   goodbye <client>               the client said Goodbye (its state is dropped)
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vt/crypto/keys.h"
#include "vt/proto/messages.h"

namespace vt::selka_host {

enum class VideoMode : uint8_t { None, Still, Moving };

struct ServerOptions {
  std::string bind = "127.0.0.1";  // a loopback address, IPv4 or IPv6
  uint16_t port = 0;               // 0: the system chooses
  crypto::KeyPair key;             // the host's static key pair
  bool paired = true;              // HelloReply says paired (false: every client pairs)
  // When given, the host remembers: HelloReply says paired exactly for the
  // client keys in this file (one 64-hex-digit key a line), every other client
  // pairs, and a client the host user allows is added to the file. Kept across
  // restarts of the host, as a real host keeps its paired devices (`paired` is
  // then unused).
  std::optional<std::filesystem::path> pairings_file;
  bool accept_pairing = true;      // the host user's answer while pairing
  std::optional<uint8_t> refuse_with;  // answer every Hello with a Refusal of this reason
  VideoMode video = VideoMode::None;
  int width = 64;
  int height = 48;
  int fps = 10;
  // Moving video only: one second (`fps` frames, a keyframe first) encoded
  // once before the server listens, at 20 Mbit/s with x265's own thread
  // count, and played in a loop; a keyframe request starts the loop again.
  // Live encoding cannot keep up with 60 frames per second at 1920 x 1080.
  bool prepared = false;
  bool chroma444 = false;  // encode and announce 4:4:4 (else 4:2:0)
  uint8_t parity_groups = 0;  // XOR parity groups per frame (0: none)
  // Opus tone while the client asks for sound: a 20 ms packet for every 20 ms
  // of the clock (a late tick sends all that is due, up to a second).
  bool tone = false;
  double tone_frequency_hz = 440.0;
  double tone_level = 0.5;  // peak amplitude, full scale 1.0
  bool clipboard_echo = true;
  std::optional<std::filesystem::path> send_file;  // sent once to every client that starts streaming
  // The name offered for `send_file` instead of its own (any bytes, as a hostile host would offer).
  std::optional<std::string> send_file_as;
  // A PNG sent once, as the host's clipboard picture, to every client that starts streaming.
  std::optional<std::filesystem::path> clipboard_image;
  // Handshake answers padded with zero bytes to this size (trailing bytes are
  // ignored by decoders), to test what a client does with large datagrams.
  std::size_t pad_handshake_to = 0;
  // Before every datagram, hostile junk: an empty datagram, a 3-byte runt and a
  // sealed header followed by garbage (a client must drop all three and go on).
  bool noise = false;
  // Once a client is established, what a hostile host (or network) adds to each
  // sealed datagram sent to it. The client must drop all of it and go on.
  struct Hostile {
    // Before: random bytes of random length (a third of them behind a sealed
    // header), and every 8th datagram a handshake packet out of place
    // (HelloReply, PairingReveal, Refusal, Hello, PairingNonce in turn).
    bool junk = false;
    // Before every 16th: a datagram of 2049 bytes (one past the receive
    // buffer), of 60000 and of the largest UDP size, in turn.
    bool oversized = false;
    // Before: the datagram cut short at a random length, and a copy with one bit flipped.
    bool truncated = false;
    // After: the same datagram again, the one sent 20 sealed datagrams earlier,
    // and every 32nd the first sealed datagram of the connection.
    bool replay = false;
    bool any() const { return junk || oversized || truncated || replay; }
  };
  Hostile hostile;
  // Serve only the first client socket address ever heard; datagrams from any
  // other are ignored (logged once per address as "ignored <client>").
  bool one_client = false;
  // When given: the host's details, sent to every client once it is
  // established (and as the answer to a probe's Ping), carry these feature
  // bits (bit 3: the host takes files); otherwise only a Ping is answered,
  // with details without options.
  std::optional<uint16_t> features;
  // Displays announced to every client once it is established (the first is
  // current); none: no display list is sent.
  std::vector<proto::DisplayEntry> displays;
  // When given: while it reads false, every datagram is read and dropped (the first
  // one logged as "waiting <client>"), so a test can have a host that listens but
  // answers only once told to.
  const std::atomic<bool>* answer = nullptr;
  // Once streaming, announce cursor 7 (a 16 x 16 picture: red with a white
  // top-left quarter, hotspot (2, 3)) at the picture's centre; its picture is
  // sent when the client asks for it.
  bool cursor = false;
  // When given: once it reads true, every client is sent Goodbye and dropped
  // (each logged as "closed <client>"); the flag is then cleared.
  std::atomic<bool>* close_now = nullptr;
  // In-process use only: sees (and may change, to corrupt it on purpose) the
  // payload of each frame before it is cut; `frame_number` counts from 0 per client.
  std::function<void(uint64_t frame_number, std::vector<uint8_t>& payload)> frame_filter;
};

// Runs until `stop` is set; returns an error text when the socket cannot be opened.
// `log` receives each log line (without the newline).
std::optional<std::string> run_host_server(const ServerOptions& options, const std::atomic<bool>& stop,
                                           const std::function<void(const std::string&)>& log);

}  // namespace vt::selka_host
