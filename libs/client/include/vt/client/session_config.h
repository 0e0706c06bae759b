#pragma once
// What the owner of a host session passes in: the candidate addresses
// (`Endpoint`), the stream preferences (`StreamParams`) and the rest of the
// `SessionConfig`. Plain values, built on the owner's thread and moved into
// the session.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vt/client/receive_store.h"
#include "vt/crypto/trust.h"
#include "vt/proto/messages.h"
#include "vt/proto/wire.h"

namespace vt::client {

// A source of random bytes for a session's keys and nonces.
using RandomSource = std::function<bool(std::span<uint8_t>)>;

// Quality codes of `StreamParams::quality`: 1 to 5 are the host's five
// presets; any other byte is carried to the host as it stands.
inline constexpr uint8_t kQualityPresetFirst = 1;
inline constexpr uint8_t kQualityPresetLast = 5;
inline constexpr uint8_t kDefaultQuality = 4;  // the fourth preset
inline constexpr uint32_t kDefaultMaxKbps = 60000;

// The viewer's stream preferences, sent in `StreamSetup`.
struct StreamParams {
  std::optional<proto::DecodeLimit> decode_limit;  // largest picture decoded; option 2
  uint32_t max_kbps = kDefaultMaxKbps;             // the 32-bit value of `StreamSetup`
  std::optional<uint8_t> quality = kDefaultQuality;  // option 3; none sends no quality
  bool chroma444 = true;       // flag bit 0, and formats 2 then 1 in option 1
  bool remote_cursor = true;   // flag bit 1: cursor as `CursorUpdate` and cursor images
  bool stream_flag_2 = true;   // flag bit 2
  bool stream_flag_3 = false;  // flag bit 3
  bool stream_flag_4 = false;  // flag bit 4
  bool send_options = true;    // false: `StreamSetup` carries no options at all
  friend bool operator==(const StreamParams&, const StreamParams&) = default;
};

// The default Selka port of an address without one.
inline constexpr uint16_t kSelkaPort = 5960;

// One candidate address of a session.
struct Endpoint {
  std::string address;  // a host name or address, optionally ":port" (default 5960)
  // First attempt only: a host whose key differs from the pinned key is
  // reported (`HostReached` with `known_key` false) and leads to pairing
  // instead of failing with `SessionError::UnexpectedHost`.
  bool allow_other_key = false;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Viewport {
  uint16_t width = 0;
  uint16_t height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

// What one host session needs.
struct SessionConfig {
  // The endpoints, the identity source and the trust store; every other field
  // takes its default. Nothing is validated.
  SessionConfig(std::vector<Endpoint> endpoints, std::shared_ptr<crypto::IdentitySource> identity,
                std::shared_ptr<crypto::TrustStore> trust_store)
      : endpoints(std::move(endpoints)), identity(std::move(identity)), trust_store(std::move(trust_store)) {}

  std::vector<Endpoint> endpoints;
  std::string device_name = "Vantrel";  // sent in `Hello`
  std::string host_name = "Mac";        // name under which a newly paired host is trusted
  std::optional<std::filesystem::path> download_dir;  // none keeps received data in memory
  std::chrono::milliseconds connect_timeout{6000};
  std::shared_ptr<crypto::IdentitySource> identity;  // asked once, when the session starts
  std::shared_ptr<crypto::TrustStore> trust_store;   // shared by every connection of the session
  StreamParams stream;
  Viewport viewport;
  std::optional<proto::Key32> pinned_host_key;
  bool decode_audio = true;  // decode Opus in the session (`AudioPcm`) rather than pass it on
  // Fills its bytes with random ones (false: the source failed). Empty: the
  // system random source. Tests give a fixed source to repeat a session exactly.
  RandomSource random;
  // Where received files go; empty: files on the disk in `download_dir`. The
  // sinks run on the session's "vantrel-writer" thread (file_writer.h).
  FileSinkFactory file_sinks;
  bool audio = false;        // ask the host for sound
  std::optional<bool> privacy_mode;  // when set, `EnablePrivacy` follows every `StreamSetup`
};

}  // namespace vt::client
